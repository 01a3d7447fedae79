#include "cloud/full_fetch.h"

#include "cbl/process_log.h"
#include "cloud/platform_api.h"

namespace cloud {
namespace {

constexpr int kInfo = 0;
constexpr int kError = 2;

void FetchGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  if (GetAllMPCfgForGroup(session, boxId, group) != CALL_OK) {
    cbl::WriteLog(kError, "GetAllMPCfgForGroup faild!");
    return;
  }
  cbl::WriteLog(kInfo, "GetAllMPCfgForGroup success!");
  cbl::WriteLog(kInfo, "GetAllMPDataForGroup start!");
  if (GetAllMPDataForGroup(session, boxId, group) != CALL_OK) {
    cbl::WriteLog(kError, "GetAllMPDataForGroup faild!");
  } else {
    cbl::WriteLog(kInfo, "GetAllMPDataForGroup success!");
  }
}

}  // namespace

int GetAllRealDataForUser(const LoginSession& session, BoxInfoList& catalogue) {
  cbl::WriteLog(kInfo, "GetAllBoxForUser Start!");
  if (session.utype == 1 || session.utype == 3) {
    if (GetAllBoxForUser(session, catalogue) != CALL_OK) {
      cbl::WriteLog(kError, "GetAllBoxForUser faild!");
      return 1;
    }
  } else if (session.utype == 2) {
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
    if (GetAllMPGroupForBox(session, box) != CALL_OK) {
      cbl::WriteLog(kError, "GetAllMPGroupForBox faild!");
      continue;
    }
    cbl::WriteLog(kInfo, "GetAllMPGroupForBox success!");
    for (MPGroupInfo& group : box.groups) FetchGroup(session, box.boxId, group);
  }
  return 0;
}

}  // namespace cloud
