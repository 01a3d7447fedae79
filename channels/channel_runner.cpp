#include "channels/channel_runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cbl/clock.h"
#include "cbl/process_log.h"
#include "channels/cov_mailbox.h"
#include "channels/message_handlers.h"
#include "channels/session_link.h"
#include "channels/ws_client.h"

namespace channels {

namespace {

constexpr const char* kCovKeepAlive = "{\"markId\":-1}";

struct ChannelTexts {
  const char* name;
  const char* run;
  const char* onConnection;
  const char* onDisconnection;
  const char* onError;
  const char* recv;
  const char* close;
};

const ChannelTexts kTexts[kChannelCount] = {
    {"COV", "Websocket COV run", "Websocket COV onConnection", "Websocket COV onDisconnection", "Websocket COV onError",
     "Websocket COV recv:%s", "Websocket COV close"},
    {"ADU", "Websocket ADU run", "Websocket ADU onConnection", "Websocket ADU onDisconnection", "Websocket ADU onError",
     "Websocket ADU recv:%s", "Websocket ADU close"},
    {"BOXStatus", "Websocket BOXStatus run", "Websocket BOXStatus onConnection", "Websocket BOXStatus onDisconnection",
     "Websocket Status onError", "Websocket BOXStatus recv:%s", "Websocket BOXSTATUS close"},
};

const ChannelTexts& TextsOf(Channel channel) {
  return kTexts[static_cast<int>(channel)];
}

// What each channel keeps across its channel threads.
struct ChannelFlags {
  std::atomic<int32_t> channelDown{1};
  std::atomic<int32_t> channelCloseWanted{0};
  std::atomic<int32_t> neverDropped{1};
  // The latest channel thread started; an older one winding down must not
  // mark the newer one down.
  std::atomic<uint64_t> latestRun{0};
};

ChannelFlags g_flags[kChannelCount];
std::atomic<void (*)(Channel)> g_startHook{nullptr};

ChannelFlags& FlagsOf(Channel channel) {
  return g_flags[static_cast<int>(channel)];
}

// One channel thread's run: its failure flag, its connection (the socket
// slot) and its start lock. Each run has its own, so a run still winding
// down never touches the connection of the next one.
struct ChannelRun {
  ChannelRun(Channel c, std::shared_ptr<SessionLink> l) : channel(c), link(std::move(l)) {}

  const Channel channel;
  const std::shared_ptr<SessionLink> link;
  std::atomic<int32_t> channelFailed{0};
  std::atomic<detail::WsClient*> socket{nullptr};
  std::atomic<bool> loopEnded{false};

  // The start lock: the sending thread waits until the connection is up, has
  // failed, or the event loop has ended.
  void ReleaseStart() {
    std::lock_guard<std::mutex> guard(m_startMutex);
    m_started = true;
    m_startChanged.notify_all();
  }
  void WaitStart() {
    std::unique_lock<std::mutex> guard(m_startMutex);
    m_startChanged.wait(guard, [this] { return m_started; });
  }

 private:
  std::mutex m_startMutex;
  std::condition_variable m_startChanged;
  bool m_started = false;
};

// Threads of the channels still running: supervisors and channel threads
// (each channel thread joins its own sending thread).
std::mutex g_threadsMutex;
std::condition_variable g_threadsChanged;
int g_supervisors = 0;
int g_channelThreads = 0;

// Notifies while holding the mutex: once the count reaches 0 StopChannels may
// return and the process end, so a detached thread must be done with the
// condition variable before the waiter can see the new count.
void CountThread(int& counter, int delta) {
  std::lock_guard<std::mutex> guard(g_threadsMutex);
  counter += delta;
  g_threadsChanged.notify_all();
}

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void OnConnection(ChannelRun& run, detail::WsClient& client) {
  ChannelFlags& flags = FlagsOf(run.channel);
  cbl::WriteLog(0, "%s", TextsOf(run.channel).onConnection);
  const bool afterDrop = flags.neverDropped.load(std::memory_order_relaxed) == 0;
  if (afterDrop) run.link->ChannelReconnected();
  flags.neverDropped.store(0, std::memory_order_relaxed);
  client.SendText(SubscriptionMessage(run.channel, *run.link));
  run.socket.store(&client);
  run.ReleaseStart();
  if (afterDrop && run.channel == Channel::COV) run.link->CatchUpValues();
}

void OnDisconnection(ChannelRun& run, int code, std::string_view reason) {
  ChannelFlags& flags = FlagsOf(run.channel);
  run.link->ChannelDropped();
  cbl::WriteLog(0, "%s", TextsOf(run.channel).onDisconnection);
  std::printf("Client got disconnected with data: %p, code: %d, message: <%.*s>\n", static_cast<void*>(nullptr), code,
              static_cast<int>(reason.size()), reason.data());
  std::fflush(stdout);
  run.channelFailed.store(1, std::memory_order_relaxed);
  flags.neverDropped.store(0, std::memory_order_relaxed);
  flags.channelDown.store(1, std::memory_order_relaxed);
}

void OnError(ChannelRun& run) {
  cbl::WriteLog(2, "%s", TextsOf(run.channel).onError);
  PrintLine("Client emitted error on resolve failure");
  if (run.channelFailed.load(std::memory_order_relaxed) == 0) run.ReleaseStart();
  run.channelFailed.store(1, std::memory_order_relaxed);
}

void OnMessage(ChannelRun& run, std::string_view bytes) {
  PrintLine(std::string(bytes));
  const std::string text = ReceivedText(bytes);
  cbl::WriteLog(0, TextsOf(run.channel).recv, text.c_str());
  HandleChannelMessage(*run.link, run.channel, text);
}

// The sending thread of one channel run: the COV keep-alive text and
// write-backs, the ADU/BOXStatus pings, and the close on request.
void SendLoop(ChannelRun& run) {
  ChannelFlags& flags = FlagsOf(run.channel);
  const std::shared_ptr<cbl::Clock> clock = cbl::GetClock();
  const bool cov = run.channel == Channel::COV;
  const int64_t period = cov ? kCovKeepAliveMs : kPingKeepAliveMs;

  run.WaitStart();
  PrintLine("Starting sending thread");
  int64_t lastKeepAlive = clock->NowMs();
  detail::WsClient* const socket = run.socket.load();
  // An event loop that ended without a connection leaves nothing to send on.
  if (socket == nullptr) return;
  if (cov) socket->SendText(kCovKeepAlive);

  while (true) {
    if (flags.channelCloseWanted.load(std::memory_order_relaxed) != 0) {
      cbl::WriteLog(0, "%s", TextsOf(run.channel).close);
      socket->Close(1000);
      return;
    }
    if (run.channelFailed.load(std::memory_order_relaxed) != 0 || run.loopEnded.load()) return;
    const int64_t now = clock->NowMs();
    if (now - lastKeepAlive >= period) {
      lastKeepAlive = now;
      if (flags.channelDown.load(std::memory_order_relaxed) == 0 && socket->IsOpen()) {
        if (cov) {
          socket->SendText(kCovKeepAlive);
        } else {
          socket->SendPing(" ");
        }
      }
    }
    if (cov && socket->IsOpen()) {
      if (auto message = TheCovMailbox().Take()) {
        cbl::WriteLog(0, "Websocket COV send:%s", message->second.c_str());
        const uint64_t ticket = message->first;
        socket->SendText(message->second, [ticket, text = message->second, link = run.link](bool sent) {
          if (sent) {
            TheCovMailbox().Sent(ticket, link->WriteSent());
          } else {
            TheCovMailbox().PutBack(ticket, text);
          }
        });
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

const char* ChannelName(Channel channel) {
  return TextsOf(channel).name;
}

std::string SubscriptionMessage(Channel channel, SessionLink& link) {
  switch (channel) {
    case Channel::COV:
      return "{\"markId\":2}";
    case Channel::ADU:
      return "{\"markId\":3}";
    case Channel::BOXSTATUS:
      break;
  }
  std::string ids;
  for (int32_t boxId : link.BoxIds()) ids += std::to_string(boxId) + ",";
  if (!ids.empty()) ids.pop_back();
  std::string message = "{\"boxId\":\"\",\"markId\":4}";
  message.insert(10, ids);
  return message;
}

namespace {

void RunChannel(Channel channel, uint64_t runId, std::string url, std::shared_ptr<SessionLink> link) {
  ChannelFlags& flags = FlagsOf(channel);
  const std::shared_ptr<cbl::Clock> clock = cbl::GetClock();
  ChannelRun run(channel, std::move(link));
  flags.channelDown.store(0, std::memory_order_relaxed);
  {
    detail::WsEvents events;
    detail::WsClient* clientSlot = nullptr;
    events.onConnection = [&run, &clientSlot] { OnConnection(run, *clientSlot); };
    events.onMessage = [&run](std::string_view bytes) { OnMessage(run, bytes); };
    events.onDisconnection = [&run](int code, std::string_view reason) { OnDisconnection(run, code, reason); };
    events.onError = [&run] { OnError(run); };
    detail::WsClient client(std::move(events), kMaxMessageBytes);
    clientSlot = &client;

    std::thread sender;
    try {
      sender = std::thread(SendLoop, std::ref(run));
    } catch (const std::system_error&) {
      cbl::WriteLog(2, "%s", TextsOf(channel).onError);
      run.channelFailed.store(1, std::memory_order_relaxed);
    }
    if (sender.joinable()) {
      client.Connect(url, clock->ToReal(kConnectTimeoutMs));
      cbl::WriteLog(0, "%s", TextsOf(channel).run);
      client.Run();
      run.loopEnded.store(true);
      run.ReleaseStart();
      sender.join();
    }
  }
  if (flags.latestRun.load() == runId) flags.channelDown.store(1, std::memory_order_relaxed);
  CountThread(g_channelThreads, -1);
}

}  // namespace

void ChannelThread(Channel channel, std::string url, std::shared_ptr<SessionLink> link) {
  CountThread(g_channelThreads, +1);
  RunChannel(channel, FlagsOf(channel).latestRun.fetch_add(1) + 1, std::move(url), std::move(link));
}

int StartChannel(Channel channel, const std::shared_ptr<SessionLink>& link) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const LoginSession login = link->Login();
  const std::string url = ChannelUrl(login.serverUrl, login.sid, static_cast<long long>(seconds) * 1000);
  // Marked up before the thread runs, so the next supervisor pass cannot
  // start the channel a second time.
  FlagsOf(channel).channelDown.store(0, std::memory_order_relaxed);
  FlagsOf(channel).channelCloseWanted.store(0, std::memory_order_relaxed);
  CountThread(g_channelThreads, +1);
  if (auto hook = g_startHook.load()) hook(channel);
  const uint64_t runId = FlagsOf(channel).latestRun.fetch_add(1) + 1;
  try {
    std::thread(RunChannel, channel, runId, url, link).detach();
  } catch (const std::system_error&) {
    CountThread(g_channelThreads, -1);
    FlagsOf(channel).channelDown.store(1, std::memory_order_relaxed);
    return -1;
  }
  return 0;
}

namespace {

// The supervisor's loop; the caller has counted it in g_supervisors.
void SuperviseCounted(std::shared_ptr<SessionLink> link) {
  const std::shared_ptr<cbl::Clock> clock = cbl::GetClock();
  while (!link->StopWanted()) {
    bool failed = false;
    for (Channel channel : {Channel::COV, Channel::ADU, Channel::BOXSTATUS}) {
      if (FlagsOf(channel).channelDown.load(std::memory_order_relaxed) == 0) continue;
      if (StartChannel(channel, link) == -1) {
        cbl::WriteLog(2, "Websocket_conn Faild!");
        failed = true;
        break;
      }
    }
    if (failed) break;
    // The pause ends early when the channels are being stopped.
    std::unique_lock<std::mutex> guard(g_threadsMutex);
    g_threadsChanged.wait_for(guard, clock->ToReal(kSupervisorPauseMs), [&link] { return link->StopWanted(); });
  }
  CountThread(g_supervisors, -1);
}

}  // namespace

void RunChannelSupervisor(std::shared_ptr<SessionLink> link) {
  // Counted here too, so the channel stop waits for a supervisor however it
  // was started.
  CountThread(g_supervisors, +1);
  SuperviseCounted(std::move(link));
}

bool StartChannelSupervisor() {
  std::shared_ptr<SessionLink> link = BoundSessionLink();
  if (!link) return false;
  // Counted before the thread exists, so a stop right after this returns
  // already waits for it.
  CountThread(g_supervisors, +1);
  try {
    std::thread(SuperviseCounted, std::move(link)).detach();
  } catch (const std::system_error&) {
    CountThread(g_supervisors, -1);
    return false;
  }
  return true;
}

void StopChannels() {
  {
    // Under the mutex, so a supervisor between its test of the flag and its
    // wait cannot miss the wake-up and sleep out its whole pause.
    std::lock_guard<std::mutex> guard(g_threadsMutex);
    if (const std::shared_ptr<SessionLink> link = BoundSessionLink()) link->WantStop();
    g_threadsChanged.notify_all();
  }
  cbl::SleepClockMs(kStopPauseMs);
  {
    // No supervisor may start a channel after the close requests below.
    std::unique_lock<std::mutex> guard(g_threadsMutex);
    g_threadsChanged.wait(guard, [] { return g_supervisors == 0; });
  }
  for (ChannelFlags& flags : g_flags) {
    if (flags.channelDown.load(std::memory_order_relaxed) == 0) {
      flags.channelCloseWanted.store(1, std::memory_order_relaxed);
    }
  }
  std::unique_lock<std::mutex> guard(g_threadsMutex);
  g_threadsChanged.wait(guard, [] { return g_channelThreads == 0; });
}

bool ChannelDown(Channel channel) {
  return FlagsOf(channel).channelDown.load(std::memory_order_relaxed) != 0;
}

int LiveChannelThreads() {
  std::lock_guard<std::mutex> guard(g_threadsMutex);
  return g_supervisors + g_channelThreads;
}

namespace detail {

void SetChannelStartHook(void (*hook)(Channel)) {
  g_startHook.store(hook);
}

void ResetChannelFlags() {
  for (ChannelFlags& flags : g_flags) {
    flags.channelDown.store(1);
    flags.channelCloseWanted.store(0);
    flags.neverDropped.store(1);
  }
}

}  // namespace detail

}  // namespace channels
