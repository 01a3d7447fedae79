// The platform simulator's catalogue and users, and their JSON file format.
//
// The file mirrors the platform's replies:
//   {"users": [{"alias", "password", "utype", "utypeAsString"?, "sid"?}],
//    "lists": [{"boxList": [{"boxId", "boxName", "state",
//               "groups": [{"groupId", "groupName",
//                           "points": [{"monitorId", "monitorName", "dataId",
//                                       "digitCount", "addrType", "roleType",
//                                       "value", "state"}]}]}]}]}
// Every "lists" element becomes one element of the box list reply. Group ids
// are unique across the catalogue (user type 2 names groups by id alone).
// Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform_sim {

struct SimPoint {
  int32_t monitorId = 0;
  std::string monitorName;
  int32_t dataId = 0;
  std::string digitCount;  // "a,b"
  int32_t addrType = 0;
  int32_t roleType = 0;
  std::string value;  // value text as the platform sends it
  int32_t state = 0;
};

struct SimGroup {
  int32_t groupId = 0;
  std::string groupName;
  std::vector<SimPoint> points;
};

struct SimBox {
  int32_t boxId = 0;
  std::string boxName;
  int32_t state = 0;
  std::vector<SimGroup> groups;
};

// One element of the box list reply's "list".
struct SimBoxList {
  std::vector<SimBox> boxes;
};

struct SimUser {
  std::string alias;
  std::string password;        // clear text; the login sends its MD5
  int32_t utype = 1;           // 1 and 3 see every box, 2 gets groups without box ids
  bool utypeAsString = false;  // send utype as a JSON string of digits
  std::string sid;             // session id handed out at login; generated when empty
};

struct SimCatalog {
  std::vector<SimUser> users;
  std::vector<SimBoxList> lists;
};

// Largest catalogue file read.
constexpr size_t kMaxCatalogFileBytes = 512u * 1024u * 1024u;

// Parses the JSON text of a catalogue. False with `error` set when the text
// is not JSON, a required member is missing or of the wrong type, or a group
// id repeats.
bool ParseSimCatalog(const std::string& json, SimCatalog& catalog, std::string& error);

// Reads and parses a catalogue file.
bool LoadSimCatalog(const std::string& path, SimCatalog& catalog, std::string& error);

// The catalogue as JSON in the file format above.
std::string SimCatalogToJson(const SimCatalog& catalog);

}  // namespace platform_sim
