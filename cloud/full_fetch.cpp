/*
 * Fetches a user's whole catalogue with one CatalogueFetcher: the box list, or one made-up box for
 * user type 2, then each box's groups, then each group's configurations and values. Failures after
 * the box list are logged, and the walk goes on with the next box or group.
 */
#include "cloud/full_fetch.h"

#include "cbl/process_log.h"
#include "cloud/call_result.h"
#include "cloud/catalogue_fetcher.h"

namespace cloud {
namespace {

constexpr int kInfo = 0;
constexpr int kError = 2;

// Values are fetched only after the configurations succeed. Either failure only logs and leaves
// the group as far as it was filled.
void FetchGroup(CatalogueFetcher& fetcher, int32_t boxId, MPGroupInfo& group) {
  if (fetcher.configs(boxId, group) != CALL_OK) {
    cbl::WriteLog(kError, "GetAllMPCfgForGroup faild!");
    return;
  }
  cbl::WriteLog(kInfo, "GetAllMPCfgForGroup success!");
  cbl::WriteLog(kInfo, "GetAllMPDataForGroup start!");
  if (fetcher.values(boxId, group) != CALL_OK) {
    cbl::WriteLog(kError, "GetAllMPDataForGroup faild!");
  } else {
    cbl::WriteLog(kInfo, "GetAllMPDataForGroup success!");
  }
}

}  // namespace

int GetAllRealDataForUser(const LoginSession& session, BoxInfoList& catalogue) {
  // One connection and one set of parse buffers for the whole fetch.
  CatalogueFetcher fetcher(session);
  cbl::WriteLog(kInfo, "GetAllBoxForUser Start!");
  if (session.utype == 1 || session.utype == 3) {
    if (fetcher.boxes(catalogue) != CALL_OK) {
      cbl::WriteLog(kError, "GetAllBoxForUser faild!");
      return 1;
    }
  } else if (session.utype == 2) {
    // Type 2 requests send no boxId, so this box's id -1 never goes to the platform.
    BoxInfo& box = catalogue.emplace_back();
    box.boxId = -1;
    SetFixedText(box.boxName, L"Default");
    box.state = 0;
  } else {
    cbl::WriteLog(kError, "GetAllBoxForUser faild!");
    return -1;
  }
  cbl::WriteLog(kInfo, "GetAllBoxForUser success!");

  for (BoxInfo& box : catalogue) {
    cbl::WriteLog(kInfo, "GetAllMPGroupForBox start!");
    if (fetcher.groups(box) != CALL_OK) {
      cbl::WriteLog(kError, "GetAllMPGroupForBox faild!");
      continue;
    }
    cbl::WriteLog(kInfo, "GetAllMPGroupForBox success!");
    for (MPGroupInfo& group : box.groups) FetchGroup(fetcher, box.boxId, group);
  }
  return 0;
}

}  // namespace cloud
