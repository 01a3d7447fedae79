/*
 * Answers HTTP requests for a simulated cloud platform. Paths under /sim/ go to the control routes
 * registered in the constructor, and any other path must be one of the known API paths. An API
 * call has its form body parsed and its "common" header checked against the signing rules of its
 * request kind; only then does ApiReply build JSON from the SimState catalog. A fault queued for
 * the path may then change the reply, and each POST to a known API path is recorded with its reply
 * code, which the control routes can list.
 */
#include "tools/platform-sim/http_handler.h"

#include <cjson/cJSON.h>

#include <strings.h>
#include <cstdio>
#include <memory>

#include "cloud/json_fields.h"
#include "cloud/md5_hex.h"
#include "cloud/platform_api.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"

namespace platform_sim {
namespace {

using cloud::JsonPtr;

std::string Narrow(std::wstring_view text) {
  return cloud::ToUtf8(text);
}

std::string PrintJson(const cJSON* root) {
  char* text = cJSON_PrintUnformatted(root);
  // Gives an empty string when cJSON cannot print the tree.
  std::string json = text ? text : "";
  cJSON_free(text);
  return json;
}

SimResponse JsonResponse(const cJSON* root, unsigned status = 200) {
  SimResponse response;
  response.status = status;
  response.body = PrintJson(root);
  return response;
}

// Returns the first parameter with that name, or null; later duplicates are ignored.
const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params, const char* name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Which credentials each API path expects.
struct ApiPath {
  std::string path;
  cloud::RequestKind kind;
};

// Built once, on first use; a function-local static is initialized once even when several threads
// reach it.
const std::vector<ApiPath>& ApiPaths() {
  static const std::vector<ApiPath> paths = {
      {Narrow(cloud::kServerListPath), cloud::RequestKind::kServerList},
      {Narrow(cloud::kLoginPath), cloud::RequestKind::kLogin},
      {Narrow(cloud::kBoxesPath), cloud::RequestKind::kSession},
      {Narrow(cloud::kGroupsPath), cloud::RequestKind::kSession},
      {Narrow(cloud::kConfigsPath), cloud::RequestKind::kSession},
      {Narrow(cloud::kValuesPath), cloud::RequestKind::kSession},
  };
  return paths;
}

// Checks the common header against the request kind and the signature over
// body and header. Empty on success, else what is wrong.
std::string VerifySignature(cloud::RequestKind kind, const std::string& commonHeader,
                            const std::vector<std::pair<std::string, std::string>>& bodyParams, std::string& sid) {
  JsonPtr common(cJSON_Parse(commonHeader.c_str()));
  if (!cJSON_IsObject(common.get())) return "common header missing or not JSON";
  const cJSON* comid = cJSON_GetObjectItemCaseSensitive(common.get(), "comid");
  const cJSON* compvtkey = cJSON_GetObjectItemCaseSensitive(common.get(), "compvtkey");
  const cJSON* pid = cJSON_GetObjectItemCaseSensitive(common.get(), "pid");
  const cJSON* sidItem = cJSON_GetObjectItemCaseSensitive(common.get(), "sid");
  const cJSON* ts = cJSON_GetObjectItemCaseSensitive(common.get(), "ts");
  const cJSON* sign = cJSON_GetObjectItemCaseSensitive(common.get(), "sign");
  // pid must equal cloud::kPid for every request kind.
  if (!cJSON_IsNumber(pid) || pid->valuedouble != cloud::kPid) return "pid is not 3";
  // The upper bound also keeps the cast to long long below within range.
  if (!cJSON_IsNumber(ts) || ts->valuedouble < 0 || ts->valuedouble > 9.0e15) return "ts missing";
  if (!cJSON_IsString(sign)) return "sign missing";
  // Server-list requests skip the company id and key checks; every other kind must match both.
  if (kind != cloud::RequestKind::kServerList) {
    if (!cJSON_IsString(comid) || comid->valuestring != Narrow(cloud::kComId)) return "comid wrong";
    if (!cJSON_IsString(compvtkey) || compvtkey->valuestring != Narrow(cloud::kCompPvtKey)) return "compvtkey wrong";
  }
  // Only session calls carry a sid. It is handed back through sid for the caller's user lookup;
  // for other kinds sid keeps what the caller passed.
  if (kind == cloud::RequestKind::kSession) {
    if (!cJSON_IsString(sidItem)) return "sid missing";
    sid = sidItem->valuestring;
  }
  const auto tsValue = static_cast<long long>(ts->valuedouble);
  // ts must be a whole number of thousands: 5000 passes, while 5500 and 12.5 fail.
  if (static_cast<double>(tsValue) != ts->valuedouble || tsValue % 1000 != 0) return "ts not whole seconds";

  // The signed text combines the body parameters with this kind's credential parameters, built
  // from sid and ts, under SigningKeyOf(kind); its MD5 hex must equal sign exactly, case included.
  std::vector<cloud::FormParam> params;
  for (const auto& [name, value] : bodyParams) params.push_back({cloud::FromUtf8(name), cloud::FromUtf8(value)});
  for (cloud::FormParam& credential : cloud::CredentialParams(kind, cloud::FromUtf8(sid), tsValue)) {
    params.push_back(std::move(credential));
  }
  const std::string expected = Narrow(cloud::Md5Hex(cloud::SignedText(std::move(params), cloud::SigningKeyOf(kind))));
  if (expected != sign->valuestring) return "signature does not verify";
  return {};
}

// Removes `key` from the nth object (document order, 1-based) holding it, or
// from every one when nth is 0. Returns how many were removed.
int RemoveKey(cJSON* item, const std::string& key, int nth, int& seen) {
  // seen is shared across the whole recursion, so with nth 2 on [{"k":1},{"k":2}] only the second
  // object loses "k". Each object is checked before its children, and the key is deleted before
  // the children are walked, so the removed value is never visited.
  int removed = 0;
  if (cJSON_IsObject(item) && cJSON_GetObjectItemCaseSensitive(item, key.c_str()) != nullptr) {
    ++seen;
    if (nth == 0 || seen == nth) {
      cJSON_DeleteItemFromObjectCaseSensitive(item, key.c_str());
      ++removed;
    }
  }
  for (cJSON* child = item->child; child != nullptr; child = child->next) removed += RemoveKey(child, key, nth, seen);
  return removed;
}

// Adds code 200 and msg "success" and returns the empty result object for the caller to fill.
cJSON* AddResult(cJSON* root) {
  cJSON_AddNumberToObject(root, "code", 200);
  cJSON_AddStringToObject(root, "msg", "success");
  return cJSON_AddObjectToObject(root, "result");
}

void AddBox(cJSON* boxList, const SimBox& box, bool withState) {
  cJSON* item = cJSON_CreateObject();
  cJSON_AddNumberToObject(item, "boxId", box.boxId);
  cJSON_AddStringToObject(item, "boxName", box.boxName.c_str());
  if (withState) cJSON_AddNumberToObject(item, "state", box.state);
  cJSON_AddItemToArray(boxList, item);
}

// The reply to one API call whose credentials have been checked; `user` is
// null for the calls without a session.
JsonPtr ApiReply(SimState& state, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& params, const SimUser* user) {
  JsonPtr root(cJSON_CreateObject());
  // fail adds code and msg to whatever root holds and hands it back; the 404 paths reset root
  // first, so the failure carries no partly built result.
  auto fail = [&root](int code, const char* message) {
    cJSON_AddNumberToObject(root.get(), "code", code);
    cJSON_AddStringToObject(root.get(), "msg", message);
    return std::move(root);
  };

  // Server list and boxes share one shape: one element per box list, each holding a boxList. Only
  // the boxes path adds each box's state.
  if (path == Narrow(cloud::kServerListPath) || path == Narrow(cloud::kBoxesPath)) {
    const bool withState = path == Narrow(cloud::kBoxesPath);
    cJSON* list = cJSON_AddArrayToObject(AddResult(root.get()), "list");
    state.withCatalog([&](const SimCatalog& catalog) {
      for (const SimBoxList& boxes : catalog.lists) {
        cJSON* element = cJSON_CreateObject();
        cJSON* boxList = cJSON_AddArrayToObject(element, "boxList");
        for (const SimBox& box : boxes.boxes) AddBox(boxList, box, withState);
        cJSON_AddItemToArray(list, element);
      }
    });
    return root;
  }

  if (path == Narrow(cloud::kLoginPath)) {
    const std::string* alias = Param(params, "alias");
    const std::string* password = Param(params, "password");
    // All four parameters must be present, though only alias and password are used.
    if (!alias || !password || !Param(params, "isremeber") || !Param(params, "domain")) {
      return fail(400, "login parameters missing");
    }
    const std::optional<SimUser> found = state.login(*alias, *password);
    if (!found) return fail(401, "user name or password wrong");
    cJSON* result = AddResult(root.get());
    cJSON_AddStringToObject(result, "sid", found->sid.c_str());
    // utypeAsString sends utype 2 as the string "2" rather than the number.
    if (found->utypeAsString) {
      cJSON_AddStringToObject(result, "utype", std::to_string(found->utype).c_str());
    } else {
      cJSON_AddNumberToObject(result, "utype", found->utype);
    }
    return root;
  }

  // The group calls: user type 2 names groups by id alone.
  const bool byBox = user->utype != 2;
  const std::string* boxIdText = Param(params, "boxId");
  if (byBox && boxIdText == nullptr) return fail(400, "boxId missing");
  const int32_t boxId = boxIdText ? cloud::AtoiClamped(*boxIdText) : 0;

  if (path == Narrow(cloud::kGroupsPath)) {
    cJSON* list = cJSON_AddArrayToObject(AddResult(root.get()), "list");
    // Without a box filter the lookup always counts as found, so an empty catalog gives an empty
    // list rather than 404.
    bool boxFound = !byBox;
    state.withCatalog([&](const SimCatalog& catalog) {
      for (const SimBoxList& boxes : catalog.lists) {
        for (const SimBox& box : boxes.boxes) {
          if (byBox && box.boxId != boxId) continue;
          boxFound = true;
          for (const SimGroup& group : box.groups) {
            cJSON* item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "groupId", group.groupId);
            cJSON_AddStringToObject(item, "groupName", group.groupName.c_str());
            cJSON_AddItemToArray(list, item);
          }
        }
      }
    });
    if (!boxFound) {
      root.reset(cJSON_CreateObject());
      return fail(404, "no such box");
    }
    return root;
  }

  // The paged calls.
  const std::string* groupIdText = Param(params, "groupId");
  const std::string* pageIndexText = Param(params, "pageIndex");
  const std::string* pageSizeText = Param(params, "pageSize");
  if (!groupIdText || !pageIndexText || !pageSizeText) return fail(400, "paging parameters missing");
  const int32_t groupId = cloud::AtoiClamped(*groupIdText);
  const int64_t pageIndex = cloud::AtoiClamped(*pageIndexText);
  const int64_t pageSize = cloud::AtoiClamped(*pageSizeText);
  if (pageIndex < 1 || pageSize < 1 || pageSize > 10000) return fail(400, "pageIndex or pageSize out of range");
  const bool configs = path == Narrow(cloud::kConfigsPath);
  // Pages start at 1: pageIndex 3 with pageSize 20 gives first 40, so points 40..59 are listed.
  const uint64_t first = static_cast<uint64_t>(pageIndex - 1) * static_cast<uint64_t>(pageSize);

  cJSON* result = AddResult(root.get());
  cJSON* list = cJSON_AddArrayToObject(result, configs ? "cfgList" : "list");
  bool groupFound = false;
  state.withCatalog([&](const SimCatalog& catalog) {
    for (const SimBoxList& boxes : catalog.lists) {
      for (const SimBox& box : boxes.boxes) {
        if (byBox && box.boxId != boxId) continue;
        for (const SimGroup& group : box.groups) {
          if (group.groupId != groupId) continue;
          groupFound = true;
          // A page that runs past the end is cut short: 25 points, page 2 of size 20 lists points
          // 20..24 and reports total 25.
          for (uint64_t i = first; i < group.points.size() && i < first + static_cast<uint64_t>(pageSize); ++i) {
            const SimPoint& point = group.points[i];
            cJSON* item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "monitorId", point.monitorId);
            if (configs) {
              cJSON_AddStringToObject(item, "monitorName", point.monitorName.c_str());
              cJSON_AddNumberToObject(item, "dataId", point.dataId);
              cJSON_AddStringToObject(item, "digitCount", point.digitCount.c_str());
              cJSON_AddNumberToObject(item, "addrType", point.addrType);
              cJSON_AddNumberToObject(item, "roleType", point.roleType);
            } else {
              cJSON_AddStringToObject(item, "value", point.value.c_str());
              cJSON_AddNumberToObject(item, "state", point.state);
            }
            cJSON_AddItemToArray(list, item);
          }
          cJSON_AddNumberToObject(result, "total", static_cast<double>(group.points.size()));
        }
      }
    }
  });
  // The reply is rebuilt from scratch so the 404 carries no empty result.
  if (!groupFound) {
    root.reset(cJSON_CreateObject());
    return fail(404, "no such group");
  }
  cJSON_AddNumberToObject(result, "pageIndex", static_cast<double>(pageIndex));
  cJSON_AddNumberToObject(result, "pageSize", static_cast<double>(pageSize));
  return root;
}

// Applies a fault that replaces or changes the reply; the delay and the
// dropped connection are left to the server.
void ApplyFault(const Fault& fault, SimResponse& response, int32_t& replyCode) {
  switch (fault.kind) {
    case FaultKind::kDelay:
      // Only marks the response; the recorded reply code stays the real one.
      response.delayMs = fault.delayMs;
      return;
    case FaultKind::kDrop:
      // Only marks the response for the server to drop; no code was sent, so 0 is recorded.
      response.action = SimResponse::Action::kDrop;
      replyCode = 0;
      return;
    case FaultKind::kEmpty:
      response.body.clear();
      replyCode = 0;
      return;
    case FaultKind::kHtml500:
      response.status = 500;
      response.contentType = "text/html";
      response.body =
          "<html><head><title>500 Internal Server Error</title></head>"
          "<body><h1>Internal Server Error</h1></body></html>";
      replyCode = 0;
      return;
    case FaultKind::kCode:
      // The whole reply is replaced by the fault's code inside HTTP 200.
      response = JsonStatus(200, fault.code, "injected fault");
      replyCode = fault.code;
      return;
    case FaultKind::kCodeString:
    case FaultKind::kMissingKey: {
      JsonPtr root(cJSON_Parse(response.body.c_str()));
      // A body that is not JSON is left unchanged.
      if (!root) return;
      if (fault.kind == FaultKind::kCodeString) {
        // code becomes the string "200" whatever its value was; the recorded replyCode keeps the
        // number read before the fault.
        cJSON_ReplaceItemInObjectCaseSensitive(root.get(), "code", cJSON_CreateString("200"));
      } else {
        int seen = 0;
        RemoveKey(root.get(), fault.key, fault.nth, seen);
      }
      response.body = PrintJson(root.get());
      return;
    }
  }
}

// Control routes.

SimResponse AddFaultRoute(SimState& state, const SimRequest& request) {
  JsonPtr body(cJSON_Parse(request.body.c_str()));
  if (!cJSON_IsObject(body.get())) return JsonStatus(400, 400, "fault is not a JSON object");
  Fault fault;
  const cJSON* kind = cJSON_GetObjectItemCaseSensitive(body.get(), "kind");
  if (!cJSON_IsString(kind) || !FaultKindFromName(kind->valuestring, fault.kind)) {
    return JsonStatus(400, 400, "unknown fault kind");
  }
  if (const cJSON* path = cJSON_GetObjectItemCaseSensitive(body.get(), "path"); cJSON_IsString(path)) {
    fault.path = path->valuestring;
  }
  if (const cJSON* key = cJSON_GetObjectItemCaseSensitive(body.get(), "key"); cJSON_IsString(key)) {
    fault.key = key->valuestring;
  }
  // Fields that are missing or not numbers fall back to the default; numbers are taken as cJSON's
  // integer value.
  auto number = [&body](const char* name, int32_t fallback) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(body.get(), name);
    return cJSON_IsNumber(item) ? item->valueint : fallback;
  };
  fault.count = number("count", 1);
  fault.delayMs = number("delayMs", 0);
  fault.code = number("code", 500);
  fault.nth = number("nth", 0);
  // Only -1 or a count of at least 1 is accepted.
  if (fault.count == 0 || fault.count < -1) return JsonStatus(400, 400, "count must be -1 or at least 1");
  if (fault.delayMs < 0 || fault.delayMs > 600000) return JsonStatus(400, 400, "delayMs must be 0..600000");
  if (fault.kind == FaultKind::kMissingKey && fault.key.empty()) return JsonStatus(400, 400, "missingKey needs key");
  // nth 0 means every object holding the key, as RemoveKey does.
  if (fault.nth < 0) return JsonStatus(400, 400, "nth must not be negative");
  state.addFault(fault);
  return JsonStatus(200, 200, "fault added");
}

SimResponse RequestsRoute(SimState& state, const SimRequest&) {
  JsonPtr root(cJSON_CreateArray());
  for (const RequestRecord& record : state.requests()) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "path", record.path.c_str());
    cJSON* params = cJSON_AddObjectToObject(item, "params");
    for (const auto& [name, value] : record.params) cJSON_AddStringToObject(params, name.c_str(), value.c_str());
    cJSON_AddStringToObject(item, "common", record.commonHeader.c_str());
    cJSON_AddBoolToObject(item, "signatureOk", record.signatureOk);
    cJSON_AddNumberToObject(item, "code", record.replyCode);
    cJSON_AddItemToArray(root.get(), item);
  }
  return JsonResponse(root.get());
}

SimResponse SetValueRoute(SimState& state, const SimRequest& request) {
  JsonPtr body(cJSON_Parse(request.body.c_str()));
  // A body that does not parse leaves value null, and the call answers 400.
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(body.get(), "value");
  if (!cJSON_IsString(value)) return JsonStatus(400, 400, "value must be a string");
  const bool found =
      state.setPointValue(cloud::JsonInt(cJSON_GetObjectItemCaseSensitive(body.get(), "groupId")),
                          cloud::JsonInt(cJSON_GetObjectItemCaseSensitive(body.get(), "monitorId")), value->valuestring,
                          cloud::JsonInt(cJSON_GetObjectItemCaseSensitive(body.get(), "state")));
  // Becomes 404 when setPointValue reports that no point matched the ids.
  return found ? JsonStatus(200, 200, "value set") : JsonStatus(404, 404, "no such point");
}

SimResponse WriteBacksRoute(SimState& state, const SimRequest&) {
  JsonPtr root(cJSON_CreateArray());
  for (const std::string& message : state.writeBacks())
    cJSON_AddItemToArray(root.get(), cJSON_CreateString(message.c_str()));
  return JsonResponse(root.get());
}

}  // namespace

std::string SimRequest::header(const std::string& name) const {
  // Header names are compared without case; the first match wins, and a missing header gives an
  // empty string.
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

std::string SimRequest::path() const {
  // Drops the query: "/a/b?x=1" gives "/a/b", and a target without '?' is kept whole.
  return target.substr(0, target.find('?'));
}

SimResponse JsonStatus(unsigned httpStatus, int code, const std::string& message) {
  JsonPtr root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "code", code);
  cJSON_AddStringToObject(root.get(), "msg", message.c_str());
  return JsonResponse(root.get(), httpStatus);
}

// Values are not percent-decoded. A piece without '=' after the first one is joined to the
// previous value with '&', so "a=1&2&b=3" gives a="1&2" and b="3", and a trailing "&" turns "a=1&"
// into a="1&". An empty body gives no parameters.
std::vector<std::pair<std::string, std::string>> ParseFormBody(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string piece = body.substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals == std::string::npos && !params.empty()) {
      params.back().second += "&" + piece;
    } else if (equals == std::string::npos) {
      params.emplace_back(piece, "");
    } else {
      params.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    }
    start = end + 1;
  }
  return params;
}

HttpHandler::HttpHandler(SimState& state) : m_state(state) {
  addControlRoute("POST", "/sim/faults", AddFaultRoute);
  addControlRoute("DELETE", "/sim/faults", [](SimState& s, const SimRequest&) {
    s.clearFaults();
    return JsonStatus(200, 200, "faults cleared");
  });
  addControlRoute("GET", "/sim/requests", RequestsRoute);
  addControlRoute("DELETE", "/sim/requests", [](SimState& s, const SimRequest&) {
    s.clearRequests();
    return JsonStatus(200, 200, "requests cleared");
  });
  addControlRoute("GET", "/sim/catalog", [](SimState& s, const SimRequest&) {
    SimResponse response;
    response.body = s.catalogJson();
    return response;
  });
  addControlRoute("POST", "/sim/value", SetValueRoute);
  addControlRoute("GET", "/sim/writebacks", WriteBacksRoute);
  addControlRoute("DELETE", "/sim/writebacks", [](SimState& s, const SimRequest&) {
    s.clearWriteBacks();
    return JsonStatus(200, 200, "write-backs cleared");
  });
  // Clears faults, requests and write-backs; values changed with /sim/value are left as they are.
  addControlRoute("POST", "/sim/reset", [](SimState& s, const SimRequest&) {
    s.clearFaults();
    s.clearRequests();
    s.clearWriteBacks();
    return JsonStatus(200, 200, "reset");
  });
}

void HttpHandler::addControlRoute(const std::string& method, const std::string& path, ControlHandler handler) {
  // Registering the same method and path again replaces the earlier handler.
  m_routes[{method, path}] = std::move(handler);
}

SimResponse HttpHandler::handle(const SimRequest& request) {
  const std::string path = request.path();
  // Every path starting with "/sim/" is a control path, never an API call; an unknown one answers
  // 404 naming the method and path.
  if (path.rfind("/sim/", 0) == 0) {
    const auto route = m_routes.find({request.method, path});
    if (route == m_routes.end()) return JsonStatus(404, 404, "no control route " + request.method + " " + path);
    return route->second(m_state, request);
  }
  return handleApi(request, path);
}

SimResponse HttpHandler::handleApi(const SimRequest& request, const std::string& path) {
  const ApiPath* api = nullptr;
  // The last matching entry wins.
  for (const ApiPath& candidate : ApiPaths()) {
    if (candidate.path == path) api = &candidate;
  }
  if (api == nullptr) return JsonStatus(404, 404, "no such API path");
  if (request.method != "POST") return JsonStatus(405, 405, "API calls are POST");

  RequestRecord record;
  record.path = path;
  record.params = ParseFormBody(request.body);
  record.commonHeader = request.header("common");

  SimResponse response;
  std::string sid;
  const std::string contentType = request.header("Content-Type");
  // The signature is checked before the Content-Type decision, so signatureOk is recorded even
  // when the content type rejects the call. The checks run in order: content type, signature, then
  // sid; each failure answers HTTP 200 with the error in code.
  const std::string problem = VerifySignature(api->kind, record.commonHeader, record.params, sid);
  record.signatureOk = problem.empty();
  std::optional<SimUser> user;
  if (contentType != "application/x-www-form-urlencoded") {
    response = JsonStatus(200, 400, "Content-Type must be application/x-www-form-urlencoded");
  } else if (!problem.empty()) {
    response = JsonStatus(200, 403, problem);
  } else if (api->kind == cloud::RequestKind::kSession && !(user = m_state.userOfSid(sid))) {
    response = JsonStatus(200, 401, "unknown sid");
  } else {
    JsonPtr reply = ApiReply(m_state, path, record.params, user ? &*user : nullptr);
    response = JsonResponse(reply.get());
  }
  // The code is read from the reply before any fault; a reply that is not JSON leaves replyCode
  // unchanged.
  if (JsonPtr sent{cJSON_Parse(response.body.c_str())})
    record.replyCode = cloud::JsonInt(cJSON_GetObjectItem(sent.get(), "code"));

  // At most one fault is taken per call, after the reply is built; the record is stored after the
  // fault, so its code shows what the fault did.
  if (const std::optional<Fault> fault = m_state.takeFault(path)) ApplyFault(*fault, response, record.replyCode);
  m_state.recordRequest(std::move(record));
  return response;
}

}  // namespace platform_sim
