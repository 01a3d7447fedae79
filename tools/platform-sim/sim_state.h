// SimState: everything the platform simulator knows, shared by its HTTP side
// and its push side: the catalogue and users, the session ids handed out,
// injected faults, a record of the API requests received and the write-backs
// the push side receives.
//
// Thread-safe: every member function takes the one state lock; the
// callbacks of withCatalog / updateCatalog run under it and must not call
// back into the state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/platform-sim/sim_catalog.h"

namespace platform_sim {

enum class FaultKind {
  kDelay,       // answer normally after delayMs
  kDrop,        // close the connection without answering
  kEmpty,       // HTTP 200 with an empty body
  kHtml500,     // HTTP 500 with an HTML page
  kCode,        // {"code": code, "msg": ...} with no "result"
  kCodeString,  // the normal reply with "code" written as the string "200"
  kMissingKey,  // the normal reply without member `key` in the nth object holding it (0: in every one)
};

// Name used by the control API ("delay", "drop", "empty", "html500", "code",
// "codeString", "missingKey"); false for an unknown name.
bool FaultKindFromName(const std::string& name, FaultKind& kind);
const char* FaultKindName(FaultKind kind);

struct Fault {
  std::string path = "*";  // API path the fault applies to; "*" for every API path
  FaultKind kind = FaultKind::kDrop;
  int32_t count = 1;  // requests it applies to; -1 for every one
  int32_t delayMs = 0;
  int32_t code = 500;
  std::string key;
  int32_t nth = 0;
};

// One API request as received, for tests to check what the client sent.
struct RequestRecord {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // form body, in order
  std::string commonHeader;                                 // value of the "common" header
  bool signatureOk = false;
  int32_t replyCode = 0;  // "code" of the reply (0 when a fault replaced it)
};

class SimState {
 public:
  explicit SimState(SimCatalog catalog);

  // The user whose alias and MD5 of the password match; hands out its sid.
  std::optional<SimUser> login(const std::string& alias, const std::string& passwordMd5);
  // The user a sid was handed out to.
  std::optional<SimUser> userOfSid(const std::string& sid) const;

  void withCatalog(const std::function<void(const SimCatalog&)>& read) const;
  void updateCatalog(const std::function<void(SimCatalog&)>& change);
  std::string catalogJson() const;
  // Sets value text and state of a point; false when no such point.
  bool setPointValue(int32_t groupId, int32_t monitorId, const std::string& value, int32_t state);

  void addFault(const Fault& fault);
  void clearFaults();
  // The first fault for `path` still in force, counted as used.
  std::optional<Fault> takeFault(const std::string& path);

  void recordRequest(RequestRecord record);
  std::vector<RequestRecord> requests() const;
  void clearRequests();

  void recordWriteBack(std::string message);
  std::vector<std::string> writeBacks() const;
  void clearWriteBacks();

 private:
  mutable std::mutex m_lock;
  SimCatalog m_catalog;
  std::map<std::string, size_t> m_sids;  // sid -> index into m_catalog.users
  uint64_t m_nextSid = 1;
  std::vector<Fault> m_faults;
  std::deque<RequestRecord> m_requests;
  std::vector<std::string> m_writeBacks;
};

// Requests kept in the record; older ones are dropped first.
constexpr size_t kMaxRequestRecords = 100000;
constexpr size_t kMaxWriteBacks = 100000;

}  // namespace platform_sim
