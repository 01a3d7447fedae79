/*
 * Turns a JSON catalogue of users and box lists (boxes, groups, points) into a SimCatalog, reads
 * it from a size-capped file, and writes a SimCatalog back out as JSON. Parsing goes through a
 * Reader that keeps only the first problem, prefixed with where it was found. Every loop stops
 * once a problem is recorded, and the parse result is simply whether one was. Optional point
 * fields get defaults: digitCount "0,0", state 1, the rest 0 or empty.
 */
#include "tools/platform-sim/sim_catalog.h"

#include <cjson/cJSON.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cloud/json_fields.h"

namespace platform_sim {
namespace {

using cloud::JsonPtr;

// Reads members, remembering the first problem as a path-qualified message.
class Reader {
 public:
  // The Reader writes straight into the caller's error string, so ok() starts true only because
  // ParseSimCatalog clears that string first.
  explicit Reader(std::string& error) : m_error(error) {}

  bool ok() const { return m_error.empty(); }

  // A missing key counts as not an array. The null return lets callers loop over nothing while the
  // recorded error stops the surrounding loops.
  const cJSON* array(const cJSON* object, const char* key, const std::string& where) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsArray(item)) fail(where + "." + key + " is not an array");
    return cJSON_IsArray(item) ? item : nullptr;
  }
  // Only a missing optional key falls back. A key that is present but not an integer fails even
  // when optional, and so does a JSON null. Comparing valuedouble with valueint rejects fractions
  // (1.5 gives valueint 1) and out-of-range values, because cJSON clamps valueint (3e9 gives
  // INT_MAX).
  int32_t integer(const cJSON* object, const char* key, const std::string& where, bool required = true,
                  int32_t fallback = 0) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == nullptr && !required) return fallback;
    if (!cJSON_IsNumber(item) || item->valuedouble != static_cast<double>(item->valueint)) {
      fail(where + "." + key + " is not a 32-bit integer");
      return 0;
    }
    return item->valueint;
  }
  // A missing optional key yields an empty string, but a present non-string value still fails.
  std::string text(const cJSON* object, const char* key, const std::string& where, bool required = true) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == nullptr && !required) return {};
    if (!cJSON_IsString(item)) {
      fail(where + "." + key + " is not a string");
      return {};
    }
    return item->valuestring;
  }
  // Later problems are dropped, so the message names the earliest failure in document order.
  void fail(const std::string& message) {
    if (m_error.empty()) m_error = message;
  }

 private:
  std::string& m_error;
};

// monitorId, monitorName and dataId are required. Because the check is on the result, an explicit
// empty digitCount is also replaced by "0,0".
SimPoint ReadPoint(Reader& r, const cJSON* item, const std::string& where) {
  SimPoint point;
  point.monitorId = r.integer(item, "monitorId", where);
  point.monitorName = r.text(item, "monitorName", where);
  point.dataId = r.integer(item, "dataId", where);
  point.digitCount = r.text(item, "digitCount", where, false);
  if (point.digitCount.empty()) point.digitCount = "0,0";
  point.addrType = r.integer(item, "addrType", where, false);
  point.roleType = r.integer(item, "roleType", where, false);
  point.value = r.text(item, "value", where, false);
  point.state = r.integer(item, "state", where, false, 1);
  return point;
}

}  // namespace

bool ParseSimCatalog(const std::string& json, SimCatalog& catalog, std::string& error) {
  error.clear();
  // The catalogue is reset first, so on failure it holds only the entries parsed before the error.
  catalog = {};
  JsonPtr root(cJSON_Parse(json.c_str()));
  if (!root) {
    error = "catalogue is not JSON";
    return false;
  }
  Reader r(error);
  if (const cJSON* users = r.array(root.get(), "users", "catalogue")) {
    for (const cJSON* item = users->child; item && r.ok(); item = item->next) {
      SimUser user;
      user.alias = r.text(item, "alias", "user");
      user.password = r.text(item, "password", "user");
      user.utype = r.integer(item, "utype", "user " + user.alias);
      // Anything other than JSON true, including a missing key, reads as false without an error.
      user.utypeAsString = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "utypeAsString"));
      user.sid = r.text(item, "sid", "user " + user.alias, false);
      catalog.users.push_back(std::move(user));
    }
  }
  // Group ids must be unique across the whole catalogue, not just within one box.
  std::set<int32_t> groupIds;
  if (const cJSON* lists = r.array(root.get(), "lists", "catalogue")) {
    for (const cJSON* listItem = lists->child; listItem && r.ok(); listItem = listItem->next) {
      // The list is appended before its boxList is checked, so a list without one stays empty and
      // the recorded error ends the parse.
      SimBoxList& list = catalog.lists.emplace_back();
      const cJSON* boxes = r.array(listItem, "boxList", "list");
      for (const cJSON* boxItem = boxes ? boxes->child : nullptr; boxItem && r.ok(); boxItem = boxItem->next) {
        SimBox& box = list.boxes.emplace_back();
        box.boxId = r.integer(boxItem, "boxId", "box");
        // If boxId failed to parse, the location reads "box 0".
        const std::string boxWhere = "box " + std::to_string(box.boxId);
        box.boxName = r.text(boxItem, "boxName", boxWhere);
        box.state = r.integer(boxItem, "state", boxWhere, false);
        const cJSON* groups = r.array(boxItem, "groups", boxWhere);
        for (const cJSON* groupItem = groups ? groups->child : nullptr; groupItem && r.ok();
             groupItem = groupItem->next) {
          SimGroup& group = box.groups.emplace_back();
          group.groupId = r.integer(groupItem, "groupId", boxWhere + " group");
          const std::string groupWhere = "group " + std::to_string(group.groupId);
          // A group whose id failed to parse counts as id 0, so it can also trigger this duplicate
          // message.
          if (!groupIds.insert(group.groupId).second) r.fail(groupWhere + " appears twice");
          group.groupName = r.text(groupItem, "groupName", groupWhere);
          const cJSON* points = r.array(groupItem, "points", groupWhere);
          for (const cJSON* pointItem = points ? points->child : nullptr; pointItem && r.ok();
               pointItem = pointItem->next) {
            group.points.push_back(ReadPoint(r, pointItem, groupWhere + " point"));
          }
        }
      }
    }
  }
  return r.ok();
}

bool LoadSimCatalog(const std::string& path, SimCatalog& catalog, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // A failed tellg gives -1 and is reported with the same too-large message. The cap is checked
  // before the buffer is allocated.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxCatalogFileBytes) {
    error = path + " is larger than the catalogue limit";
    return false;
  }
  file.seekg(0);
  std::string json(static_cast<size_t>(size), '\0');
  // The whole file is read in binary mode, so its bytes reach the parser unchanged.
  if (!file.read(json.data(), size)) {
    error = "cannot read " + path;
    return false;
  }
  return ParseSimCatalog(json, catalog, error);
}

// Every field is always written except utypeAsString, written only when true, and sid, written
// only when non-empty; parsing treats both absences as the same defaults. The items added to
// arrays belong to root and are freed with it.
std::string SimCatalogToJson(const SimCatalog& catalog) {
  JsonPtr root(cJSON_CreateObject());
  cJSON* users = cJSON_AddArrayToObject(root.get(), "users");
  for (const SimUser& user : catalog.users) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "alias", user.alias.c_str());
    cJSON_AddStringToObject(item, "password", user.password.c_str());
    cJSON_AddNumberToObject(item, "utype", user.utype);
    if (user.utypeAsString) cJSON_AddTrueToObject(item, "utypeAsString");
    if (!user.sid.empty()) cJSON_AddStringToObject(item, "sid", user.sid.c_str());
    cJSON_AddItemToArray(users, item);
  }
  cJSON* lists = cJSON_AddArrayToObject(root.get(), "lists");
  for (const SimBoxList& list : catalog.lists) {
    cJSON* listItem = cJSON_CreateObject();
    cJSON* boxes = cJSON_AddArrayToObject(listItem, "boxList");
    for (const SimBox& box : list.boxes) {
      cJSON* boxItem = cJSON_CreateObject();
      cJSON_AddNumberToObject(boxItem, "boxId", box.boxId);
      cJSON_AddStringToObject(boxItem, "boxName", box.boxName.c_str());
      cJSON_AddNumberToObject(boxItem, "state", box.state);
      cJSON* groups = cJSON_AddArrayToObject(boxItem, "groups");
      for (const SimGroup& group : box.groups) {
        cJSON* groupItem = cJSON_CreateObject();
        cJSON_AddNumberToObject(groupItem, "groupId", group.groupId);
        cJSON_AddStringToObject(groupItem, "groupName", group.groupName.c_str());
        cJSON* points = cJSON_AddArrayToObject(groupItem, "points");
        for (const SimPoint& point : group.points) {
          cJSON* p = cJSON_CreateObject();
          cJSON_AddNumberToObject(p, "monitorId", point.monitorId);
          cJSON_AddStringToObject(p, "monitorName", point.monitorName.c_str());
          cJSON_AddNumberToObject(p, "dataId", point.dataId);
          cJSON_AddStringToObject(p, "digitCount", point.digitCount.c_str());
          cJSON_AddNumberToObject(p, "addrType", point.addrType);
          cJSON_AddNumberToObject(p, "roleType", point.roleType);
          cJSON_AddStringToObject(p, "value", point.value.c_str());
          cJSON_AddNumberToObject(p, "state", point.state);
          cJSON_AddItemToArray(points, p);
        }
        cJSON_AddItemToArray(groups, groupItem);
      }
      cJSON_AddItemToArray(boxes, boxItem);
    }
    cJSON_AddItemToArray(lists, listItem);
  }
  // A null print result becomes an empty string rather than an exception.
  char* text = cJSON_PrintUnformatted(root.get());
  std::string json = text ? text : "";
  cJSON_free(text);
  return json;
}

}  // namespace platform_sim
