// The three push channels (COV values, ADU configuration, BOXStatus box
// state): a supervisor thread keeps each connected, each channel runs its own
// event loop on a channel thread plus a sending thread for keep-alives and
// write-backs.
//
// Periods and time-outs are read through the process clock
// (cbl/clock.h). Everything they need of the session (login,
// box ids, WriteData, status, stop flag, write path) comes through the bound
// session link (channels/session_link.h).
//
// How a session uses them (with session/process_session_link.h):
//   start: session::SetLoginSession(login); session::OpenWritePath();
//          register channels::WriteCallback (write_back.h) with the library;
//          session::BindWriteData(the library's WriteData);
//          session::channelStopFlag = 0; session::serviceRunning = 1;
//          BindSessionLink(the process link); StartChannelSupervisor()
//   end:   session::StopPushes() (no push inside WriteData afterwards);
//          close and unload the library;
//          session::ClearCatalogue() (a BOXStatus channel reconnecting
//          meanwhile reads the box ids safely);
//          StopChannels() (returns once every channel thread has ended);
//          session::CloseWritePath() (releases a blocked write callback)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channels/session_link.h"

namespace channels {

enum class Channel : int { COV = 0, ADU = 1, BOXSTATUS = 2 };
inline constexpr int kChannelCount = 3;

// Clock milliseconds.
inline constexpr int64_t kConnectTimeoutMs = 5000;
inline constexpr int64_t kSupervisorPauseMs = 1000;
inline constexpr int64_t kCovKeepAliveMs = 20000;
inline constexpr int64_t kPingKeepAliveMs = 60000;
inline constexpr int64_t kStopPauseMs = 100;
// Largest message a channel accepts.
inline constexpr std::size_t kMaxMessageBytes = 16777216;

// "COV", "ADU", "BOXStatus".
const char* ChannelName(Channel channel);

// The subscription message a channel sends once connected. BOXStatus lists
// the link's box ids, in catalogue order.
std::string SubscriptionMessage(Channel channel, SessionLink& link);

// The signed channel URL for a sid, from the current login's server URL
// ("http://" replaced by "ws://"), at time `tsMs` (whole seconds times 1000).
std::string ChannelUrl(const std::wstring& serverUrl, const std::wstring& sid, long long tsMs);

// Starts the channel supervisor thread with the bound session link. False
// when no link is bound or the thread cannot be started. Clears nothing: the
// session controller clears the channel stop flag first.
bool StartChannelSupervisor();

// The supervisor's thread procedure: every second starts, in the order COV,
// ADU, BOXStatus, each channel that is down, until the link's stop flag is
// set or a channel thread cannot be started ("Websocket_conn Faild!").
void RunChannelSupervisor(std::shared_ptr<SessionLink> link);

// Builds the URL signed for the link's login and starts the channel's
// thread: 0, or -1 when the thread could not be started.
int StartChannel(Channel channel, const std::shared_ptr<SessionLink>& link);

// The thread procedure of one channel: connects to `url` and runs the event
// loop until the connection has closed or failed. StartChannel runs it on a
// thread of its own; called directly it blocks the caller likewise.
void ChannelThread(Channel channel, std::string url, std::shared_ptr<SessionLink> link);

// The channel stop: sets the bound link's stop flag, waits for the supervisor to
// end, asks every channel that is up or coming up to close (code 1000), and
// returns once every supervisor, channel and sending thread has ended, so a
// new session never overlaps this one. Blocks; call from one thread.
void StopChannels();

// Diagnostics: whether the channel is down (needs a start), and the number of
// supervisor and channel threads still running.
bool ChannelDown(Channel channel);
int LiveChannelThreads();

namespace detail {
// Called by StartChannel for every channel thread it starts (null: none).
// Set it while no channel runs.
void SetChannelStartHook(void (*hook)(Channel));
// Puts the per-channel flags back to their state at process start (all
// down, never dropped). Only while no channel runs.
void ResetChannelFlags();
}  // namespace detail

}  // namespace channels
