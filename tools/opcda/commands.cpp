/*
 * Runs opcda's five commands against a connected IOPCClient: each one turns options.arguments into
 * server calls, prints either aligned text or one line of cJSON, and maps failing HRESULTs to exit
 * statuses through ExitFor. read, write and watch first register their items with AddItems, whose
 * per-item results carry the server handles and canonical types that the later calls need. watch
 * subscribes a PrintingCallback that lives on RunWatch's stack and shares a mutex and a condition
 * variable with RunWatch's wait loop. After a successful Subscribe, every path goes through
 * Unsubscribe before RunWatch returns.
 */
#include "commands.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/com/message_frame.h"
#include "platform/com/variant_json.h"

namespace opcda {
namespace {

using platform::com::JsonPtr;

// Prints on one line and flushes, so a script reading watch output gets each object as soon as it
// is printed.
void PrintJson(const cJSON* json) {
  char* text = cJSON_PrintUnformatted(json);
  if (text != nullptr) std::printf("%s\n", text);
  cJSON_free(text);
  std::fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
  return platform::com::WideToUtf8(text);
}

// Three exact codes get fixed words; any other value is labelled by its two top bits, so 0xD8
// prints "good 0xD8" and 0x40 prints "uncertain/bad 0x40".
std::string QualityText(WORD quality) {
  if (quality == 0xC0) return "good";
  if (quality == 0x18) return "bad (communication failure)";
  if (quality == 0x00) return "bad";
  char text[32];
  std::snprintf(text, sizeof text, "%s 0x%02X", (quality & 0xC0) == 0xC0 ? "good" : "uncertain/bad", quality);
  return text;
}

// A zero FILETIME means the server sent no time. Otherwise the ISO text
// "YYYY-MM-DDThh:mm:ss.fffffffZ" is cut to characters 0-9 and the twelve starting at 11, which
// gives "YYYY-MM-DD hh:mm:ss.fff UTC" and keeps milliseconds.
std::string TimeText(const FILETIME& time) {
  if (platform::com::FileTimeToTicks(time) == 0) return "no time stamp";
  std::string iso = platform::com::FileTimeToText(time);  // 2026-12-12T13:37:57.1234567Z
  return iso.substr(0, 10) + " " + iso.substr(11, 12) + " UTC";
}

// Any type becomes text through VariantChangeType to VT_BSTR, with VARIANT_ALPHABOOL so that
// booleans print as words; strings are quoted so that an empty or padded string can be seen.
std::string ValueText(const VARIANT& value) {
  if (value.vt == VT_EMPTY) return "(empty)";
  platform::com::Variant text;
  if (FAILED(VariantChangeType(text.get(), &value, VARIANT_ALPHABOOL, VT_BSTR))) return "(?)";
  std::string narrow = platform::com::WideToUtf8(text.get()->bstrVal, SysStringLen(text.get()->bstrVal));
  return value.vt == VT_BSTR ? "\"" + narrow + "\"" : narrow;
}

std::string TypeText(VARTYPE vt) {
  return std::string(platform::com::VarTypeName(vt)).substr(3);
}

std::string AccessText(DWORD rights) {
  // Bit 1 is read and bit 2 is write, so rights 3 gives "read/write", 2 gives "write" and 0 gives
  // "none".
  bool read = rights & 1, write = rights & 2;
  return read && write ? "read/write" : read ? "read" : write ? "write" : "none";
}

// Unknown or invalid item IDs give kExitUnknownItem and a disconnected server gives kExitNoServer;
// every other failure gives kExitFailed.
int ExitFor(HRESULT hr) {
  if (hr == OPC_E_UNKNOWNITEMID || hr == OPC_E_INVALIDITEMID) return kExitUnknownItem;
  if (hr == RPC_E_DISCONNECTED) return kExitNoServer;
  return kExitFailed;
}

// Adds the items; on any failure prints it and returns an exit status.
int AddItems(IOPCClient* client, const std::vector<std::string>& names, std::vector<OpcItemResult>* results) {
  // ids is filled only after wide is complete, because growing wide could move its strings and
  // leave earlier c_str() pointers dangling during the AddItems call.
  std::vector<std::wstring> wide;
  for (const std::string& name : names) wide.push_back(platform::com::Utf8ToWide(name));
  std::vector<const wchar_t*> ids;
  for (const std::wstring& w : wide) ids.push_back(w.c_str());
  HRESULT hr = client->AddItems(static_cast<unsigned>(ids.size()), ids.data(), nullptr, results);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: adding items failed: %s\n", DescribeError(hr).c_str());
    return ExitFor(hr);
  }
  // Every failing item is reported, but only the first one sets the status; if item a is unknown
  // and item b is disconnected, the exit status is kExitUnknownItem.
  int status = kExitOk;
  for (size_t i = 0; i < names.size(); ++i) {
    if (FAILED((*results)[i].error)) {
      std::fprintf(stderr, "opcda: %s: %s\n", names[i].c_str(), DescribeError((*results)[i].error).c_str());
      if (status == kExitOk) status = ExitFor((*results)[i].error);
    }
  }
  return status;
}

// A failed item gets only itemId, hresult and error text; value, quality and time are added only
// when it succeeded.
cJSON* StateJson(const std::string& itemId, const OpcItemState& state) {
  cJSON* item = cJSON_CreateObject();
  cJSON_AddStringToObject(item, "itemId", itemId.c_str());
  cJSON_AddNumberToObject(item, "hresult", state.error);
  if (FAILED(state.error)) {
    cJSON_AddStringToObject(item, "error", DescribeError(state.error).c_str());
    return item;
  }
  platform::com::AddVariantToJson(item, *state.value.get());
  cJSON_AddNumberToObject(item, "quality", state.quality);
  cJSON_AddStringToObject(item, "time", platform::com::FileTimeToText(state.timestamp).c_str());
  return item;
}

// The text form of StateJson: "id = value  (type, quality, time)", or "id: error" when the item
// failed.
void PrintState(const std::string& itemId, const OpcItemState& state) {
  if (FAILED(state.error)) {
    std::printf("%s: %s\n", itemId.c_str(), DescribeError(state.error).c_str());
  } else {
    std::printf("%s = %s  (%s, %s, %s)\n", itemId.c_str(), ValueText(*state.value.get()).c_str(),
                TypeText(state.value.get()->vt).c_str(), QualityText(state.quality).c_str(),
                TimeText(state.timestamp).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// A code with no known name falls back to HResultText alone; a named code reads "description
// (NAME)".
std::string DescribeError(HRESULT hr) {
  const char* name = platform::com::HResultName(hr);
  const char* description = platform::com::HResultDescription(hr);
  if (name == nullptr) return platform::com::HResultText(hr);
  return std::string(description) + " (" + name + ")";
}

int RunStatus(IOPCClient* client, const Options& options) {
  OpcServerStatus status;
  HRESULT hr = client->GetStatus(&status);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: status failed: %s\n", DescribeError(hr).c_str());
    return ExitFor(hr);
  }
  // serverState indexes this table directly; any value outside 1..5, including 0, prints "?".
  static const char* const kStates[] = {"?", "running", "failed", "no configuration", "suspended", "test"};
  const char* state = status.serverState >= 1 && status.serverState <= 5 ? kStates[status.serverState] : kStates[0];
  if (options.json) {
    JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "vendor", Narrow(status.vendorName).c_str());
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u", status.versionMajor, status.versionMinor, status.buildNumber);
    cJSON_AddStringToObject(json.get(), "version", version);
    cJSON_AddStringToObject(json.get(), "state", state);
    cJSON_AddNumberToObject(json.get(), "tagCount", status.tagCount);
    cJSON_AddStringToObject(json.get(), "startTime", platform::com::FileTimeToText(status.startTime).c_str());
    cJSON_AddStringToObject(json.get(), "currentTime", platform::com::FileTimeToText(status.currentTime).c_str());
    cJSON_AddStringToObject(json.get(), "lastUpdateTime", platform::com::FileTimeToText(status.lastUpdateTime).c_str());
    PrintJson(json.get());
    return kExitOk;
  }
  std::printf("Vendor:       %s %u.%u.%u\n", Narrow(status.vendorName).c_str(), status.versionMajor,
              status.versionMinor, status.buildNumber);
  std::printf("State:        %s\n", state);
  std::printf("Tags:         %u\n", status.tagCount);
  std::printf("Started:      %s\n", TimeText(status.startTime).c_str());
  std::printf("Server time:  %s\n", TimeText(status.currentTime).c_str());
  std::printf("Last update:  %s\n", TimeText(status.lastUpdateTime).c_str());
  return kExitOk;
}

int RunBrowse(IOPCClient* client, const Options& options) {
  std::wstring branch = options.arguments.empty() ? L"" : platform::com::Utf8ToWide(options.arguments[0]);
  std::vector<OpcBrowseElement> elements;
  HRESULT hr = S_OK;
  // Without --flat there are two calls, branches first, so branches are listed before leaves; the
  // leaves call runs only if the branches call succeeded.
  if (options.flat) {
    hr = client->Browse(branch.c_str(), OpcBrowseKind::kFlat, &elements);
  } else {
    std::vector<OpcBrowseElement> leaves;
    hr = client->Browse(branch.c_str(), OpcBrowseKind::kBranches, &elements);
    if (SUCCEEDED(hr)) hr = client->Browse(branch.c_str(), OpcBrowseKind::kLeaves, &leaves);
    elements.insert(elements.end(), leaves.begin(), leaves.end());
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: browse %s failed: %s\n", Narrow(branch).c_str(), DescribeError(hr).c_str());
    // OPC_E_UNKNOWNPATH, a branch that does not exist, counts as an unknown item for the exit
    // status.
    return hr == OPC_E_UNKNOWNPATH ? kExitUnknownItem : ExitFor(hr);
  }
  // Items show their type and rights.
  std::vector<const wchar_t*> ids;
  for (const OpcBrowseElement& e : elements) {
    if (!e.isBranch) ids.push_back(e.itemId.c_str());
  }
  std::vector<OpcItemResult> results;
  // Only leaves are validated, in the order they appear in elements; the loop below walks the same
  // order with its own counter.
  if (!ids.empty()) client->ValidateItems(static_cast<unsigned>(ids.size()), ids.data(), nullptr, &results);
  // The JSON tree is built in text mode too, but it is printed only with --json.
  JsonPtr json(cJSON_CreateObject());
  cJSON_AddStringToObject(json.get(), "branch", Narrow(branch).c_str());
  cJSON* array = cJSON_AddArrayToObject(json.get(), "elements");
  size_t leaf = 0;
  for (const OpcBrowseElement& e : elements) {
    // leaf advances only on leaves, so branch, leaf, branch, leaf pairs the two leaves with
    // results[0] and results[1]; a leaf with no result prints its ID alone.
    const OpcItemResult* result = !e.isBranch && leaf < results.size() ? &results[leaf++] : nullptr;
    if (options.json) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "name", Narrow(e.name).c_str());
      cJSON_AddStringToObject(item, "itemId", Narrow(e.itemId).c_str());
      cJSON_AddBoolToObject(item, "branch", e.isBranch);
      if (result != nullptr && SUCCEEDED(result->error)) {
        cJSON_AddNumberToObject(item, "vt", result->canonicalType);
        cJSON_AddNumberToObject(item, "access", result->accessRights);
      }
      cJSON_AddItemToArray(array, item);
    } else if (e.isBranch) {
      std::printf("%-40s (branch)\n", Narrow(e.itemId).c_str());
    } else if (result != nullptr && SUCCEEDED(result->error)) {
      std::printf("%-40s %-5s %s\n", Narrow(e.itemId).c_str(), TypeText(result->canonicalType).c_str(),
                  AccessText(result->accessRights).c_str());
    } else {
      std::printf("%s\n", Narrow(e.itemId).c_str());
    }
  }
  if (options.json) PrintJson(json.get());
  return kExitOk;
}

int RunRead(IOPCClient* client, const Options& options) {
  std::vector<OpcItemResult> results;
  // A failing item does not stop the read: its error has already set the status, and only the
  // items that were added are read. names stays parallel to handles, so states[i] belongs to
  // names[i].
  int status = AddItems(client, options.arguments, &results);
  std::vector<OPCHANDLE> handles;
  std::vector<std::string> names;
  for (size_t i = 0; i < results.size(); ++i) {
    if (SUCCEEDED(results[i].error)) {
      handles.push_back(results[i].serverHandle);
      names.push_back(options.arguments[i]);
    }
  }
  std::vector<OpcItemState> states;
  if (!handles.empty()) {
    HRESULT hr = client->Read(OpcDataSource::kCache, static_cast<unsigned>(handles.size()), handles.data(), &states);
    // A failed Read call ends the command before any per-item output.
    if (FAILED(hr)) {
      std::fprintf(stderr, "opcda: read failed: %s\n", DescribeError(hr).c_str());
      return ExitFor(hr);
    }
  }
  JsonPtr json(cJSON_CreateObject());
  cJSON* items = cJSON_AddArrayToObject(json.get(), "items");
  for (size_t i = 0; i < states.size(); ++i) {
    // The first failing item sets the status, unless AddItems already set one.
    if (FAILED(states[i].error) && status == kExitOk) status = ExitFor(states[i].error);
    if (options.json) {
      cJSON_AddItemToArray(items, StateJson(names[i], states[i]));
    } else {
      PrintState(names[i], states[i]);
    }
  }
  if (options.json) PrintJson(json.get());
  return status;
}

int RunWrite(IOPCClient* client, const Options& options) {
  // ParseOptions accepts write only with exactly two arguments, so both indexes exist.
  const std::string& name = options.arguments[0];
  const std::string& text = options.arguments[1];
  std::vector<OpcItemResult> results;
  int status = AddItems(client, {name}, &results);
  // A write needs the handle and the canonical type that a successful add returns.
  if (status != kExitOk) return status;
  // The text becomes a value of the item's own type here, so a typo is
  // caught before anything is sent.
  platform::com::Variant source, value;
  std::wstring wide = platform::com::Utf8ToWide(text);
  source.get()->vt = VT_BSTR;
  source.get()->bstrVal = SysAllocStringLen(wide.data(), static_cast<unsigned>(wide.size()));
  // The conversion uses the default flags; text such as "12x" for an integer item fails here,
  // exits with kExitUsage, and Write is never called.
  HRESULT hr = VariantChangeType(value.get(), source.get(), 0, results[0].canonicalType);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: \"%s\" is not a %s value: %s\n", text.c_str(),
                 TypeText(results[0].canonicalType).c_str(), DescribeError(hr).c_str());
    return kExitUsage;
  }
  std::vector<HRESULT> errors;
  hr = client->Write(1, &results[0].serverHandle, value.get(), &errors);
  // A failed call reports its own HRESULT; otherwise the per-item error in errors[0] decides.
  HRESULT itemResult = FAILED(hr) ? hr : errors.at(0);
  if (options.json) {
    JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "itemId", name.c_str());
    platform::com::AddVariantToJson(json.get(), *value.get());
    cJSON_AddNumberToObject(json.get(), "hresult", itemResult);
    if (FAILED(itemResult)) cJSON_AddStringToObject(json.get(), "error", DescribeError(itemResult).c_str());
    PrintJson(json.get());
  } else if (SUCCEEDED(itemResult)) {
    std::printf("%s: written %s\n", name.c_str(), ValueText(*value.get()).c_str());
  }
  if (FAILED(itemResult)) {
    if (!options.json)
      std::fprintf(stderr, "opcda: %s: write refused: %s\n", name.c_str(), DescribeError(itemResult).c_str());
    // A failed call goes through ExitFor; a call that succeeded but whose item was rejected is a
    // refusal, kExitRefused.
    return FAILED(hr) ? ExitFor(hr) : kExitRefused;
  }
  return kExitOk;
}

namespace {

// Set only by OnSignal and polled by RunWatch's loop.
std::atomic<bool> g_interrupted{false};
// Serializes the callback's printing and its fields with RunWatch's reads of done() and
// shutdown().
std::mutex g_waitMutex;
std::condition_variable g_wake;

// Sets an atomic flag and does nothing else; RunWatch's wait loop polls it.
void OnSignal(int) {
  g_interrupted = true;
}

// Lives on RunWatch's stack, past the client.
class PrintingCallback final : public platform::com::Uncounted<IOPCDataCallback> {
 public:
  // A limit of zero or less never ends the watch, as done() shows; the names are copied.
  PrintingCallback(const std::vector<std::string>& names, bool json, long limit)
      : m_names(names), m_json(json), m_limit(limit) {}
  // Answers both IUnknown and IOPCDataCallback queries with this same object.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }

  // Client handles are the 1-based positions RunWatch gave out, so handle 1 prints m_names[0] and
  // any handle outside that range prints "?". Printing stops in the middle of a batch once the
  // limit is reached, and notify_all lets the waiter see done().
  HRESULT OnDataChange(DWORD, unsigned count, const OPCHANDLE* clientHandles, const OpcItemState* states) override {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    for (unsigned i = 0; i < count && !done(); ++i) {
      size_t index = clientHandles[i] - 1;
      const std::string& name = index < m_names.size() ? m_names[index] : "?";
      if (m_json) {
        JsonPtr item(StateJson(name, states[i]));
        PrintJson(item.get());
      } else {
        PrintState(name, states[i]);
      }
      ++m_printed;
    }
    g_wake.notify_all();
    return S_OK;
  }
  // One line per notice; watching goes on (the watched items keep their
  // handles, a removed one reports its error in its next change).
  HRESULT OnNamespaceChange(const OpcNamespaceChange& change) override {
    // Takes the same lock so namespace lines never interleave with value lines; these lines do not
    // count toward the limit and do not wake the waiter.
    std::lock_guard<std::mutex> lock(g_waitMutex);
    const auto utf8 = [](const std::wstring& id) { return platform::com::WideToUtf8(id); };
    if (m_json) {
      JsonPtr json(cJSON_CreateObject());
      cJSON_AddStringToObject(json.get(), "event", "namespace");
      cJSON* added = cJSON_AddArrayToObject(json.get(), "added");
      for (const std::wstring& id : change.added) cJSON_AddItemToArray(added, cJSON_CreateString(utf8(id).c_str()));
      cJSON* removed = cJSON_AddArrayToObject(json.get(), "removed");
      for (const std::wstring& id : change.removed) cJSON_AddItemToArray(removed, cJSON_CreateString(utf8(id).c_str()));
      cJSON* renamed = cJSON_AddArrayToObject(json.get(), "renamed");
      for (const auto& [from, to] : change.renamed) {
        cJSON* pair = cJSON_CreateObject();
        cJSON_AddStringToObject(pair, "from", utf8(from).c_str());
        cJSON_AddStringToObject(pair, "to", utf8(to).c_str());
        cJSON_AddItemToArray(renamed, pair);
      }
      PrintJson(json.get());
    } else {
      std::string line = "namespace changed:";
      for (const std::wstring& id : change.added) line += " +" + utf8(id);
      for (const std::wstring& id : change.removed) line += " -" + utf8(id);
      // Added A, removed B and renamed C to D give "namespace changed: +A -B C->D".
      for (const auto& [from, to] : change.renamed) line += " " + utf8(from) + "->" + utf8(to);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    return S_OK;
  }
  HRESULT OnShutdown(const wchar_t* reason) override {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    // Storing a reason ends RunWatch's wait loop, which then exits with kExitNoServer.
    m_shutdown = platform::com::WideToUtf8(std::wstring(reason));
    g_wake.notify_all();
    return S_OK;
  }

  // Read by RunWatch while it holds g_waitMutex.
  bool done() const { return m_limit > 0 && m_printed >= m_limit; }
  const std::string& shutdown() const { return m_shutdown; }

 private:
  std::vector<std::string> m_names;
  bool m_json;
  long m_limit;
  long m_printed = 0;
  std::string m_shutdown;
};

}  // namespace

int RunWatch(IOPCClient* client, const Options& options) {
  std::vector<OpcItemResult> results;
  int status = AddItems(client, options.arguments, &results);
  // Unlike read, a single failing item stops watch before it subscribes.
  if (status != kExitOk) return status;
  std::vector<OPCHANDLE> handles, clientHandles;
  for (size_t i = 0; i < results.size(); ++i) {
    handles.push_back(results[i].serverHandle);
    // Client handle i + 1 stands for options.arguments[i], which PrintingCallback maps back to the
    // name.
    clientHandles.push_back(static_cast<OPCHANDLE>(i + 1));
  }
  PrintingCallback callback(options.arguments, options.json, options.count);
  // The handlers are installed before Subscribe, so an interrupt at any time during the watch is
  // seen by the wait loop.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  DWORD id = 0, granted = 0;
  HRESULT hr = client->Subscribe(options.rateMs, static_cast<unsigned>(handles.size()), handles.data(),
                                 clientHandles.data(), &callback, &id, &granted);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: subscribe failed: %s\n", DescribeError(hr).c_str());
    return ExitFor(hr);
  }
  // The server may grant a different rate; it is reported on stderr and the watch goes on.
  if (granted != options.rateMs) std::fprintf(stderr, "opcda: the server updates every %u ms\n", granted);
  std::unique_lock<std::mutex> lock(g_waitMutex);
  // Signals cannot notify a condition variable: poll the flag a few times a second.
  while (!g_interrupted && !callback.done() && callback.shutdown().empty()) {
    g_wake.wait_for(lock, std::chrono::milliseconds(200));
  }
  // Copied while the lock is held, because the callback may still write m_shutdown until
  // Unsubscribe.
  std::string shutdown = callback.shutdown();
  // Released before Unsubscribe so that callbacks arriving in the meantime are not blocked on the
  // lock.
  lock.unlock();
  // Also after a shutdown: the client must let go of the callback on our stack.
  client->Unsubscribe(id);
  if (!shutdown.empty()) {
    std::fprintf(stderr, "opcda: the server ended the connection: %s\n", shutdown.c_str());
    return kExitNoServer;
  }
  return kExitOk;
}

}  // namespace opcda
