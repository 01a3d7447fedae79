// A generated platform-sim catalogue of any size for the catalogue fetch's
// benchmark and its equality test: every data type code, plain and scaled
// digit counts, and among the regular points a few that carry what a reader
// can get wrong: non-ASCII and escaped texts, names and texts longer than
// their fields, empty and negative values, hexadecimal letters, odd digit
// counts. Header only; link Tagwell::platform_sim_core.
#pragma once

#include <cstdint>
#include <string>

#include "tools/platform-sim/sim_catalog.h"

namespace test_support {

// One user `alias` (type 1) owning `boxes` boxes of `groupsPerBox` groups of
// `pointsPerGroup` points; ids are unique across the catalogue.
inline platform_sim::SimCatalog GeneratedCatalog(const std::string& alias, const std::string& password, int boxes,
                                                 int groupsPerBox, int pointsPerGroup) {
  static constexpr int32_t kCodes[] = {100, 101, 102, 103, 104, 105, 200, 201, 202, 203, 204,
                                       205, 206, 400, 401, 402, 403, 404, 405, 406, 1000};
  constexpr int kCodeCount = sizeof kCodes / sizeof kCodes[0];
  platform_sim::SimCatalog catalog;
  catalog.users.push_back({alias, password, 1, false, ""});
  platform_sim::SimBoxList& list = catalog.lists.emplace_back();
  int32_t monitorId = 1;
  for (int b = 0; b < boxes; ++b) {
    platform_sim::SimBox& box = list.boxes.emplace_back();
    box.boxId = 1000 + b;
    box.boxName = b % 2 == 0 ? "Box " + std::to_string(b) : "箱 " + std::to_string(b) + " \"north\"";
    box.state = b % 3;
    for (int g = 0; g < groupsPerBox; ++g) {
      platform_sim::SimGroup& group = box.groups.emplace_back();
      group.groupId = box.boxId * 100 + g;
      group.groupName = "Group " + std::to_string(g) + (g % 2 == 0 ? "" : " \\ é");
      for (int p = 0; p < pointsPerGroup; ++p, ++monitorId) {
        platform_sim::SimPoint& point = group.points.emplace_back();
        point.monitorId = monitorId;
        point.monitorName = "Point " + std::to_string(monitorId);
        point.dataId = kCodes[monitorId % kCodeCount];
        const int family = point.dataId % 100;
        const bool scaled = point.dataId < 400 && (family == 4 || family == 5) && p % 2 == 0;
        point.digitCount = scaled ? "6,2" : "6,0";
        point.addrType = 1;
        point.roleType = 2;
        if (point.dataId == 1000) {
          point.value = "text value " + std::to_string(p);
        } else if (point.dataId == 206 || point.dataId == 406) {
          point.value = std::to_string(p) + ".25";
        } else if (family == 0) {
          point.value = "101101";
        } else if (scaled) {
          point.value = std::to_string(p % 300) + ".57";
        } else {
          point.value = std::to_string(p % 300);
        }
        point.state = 1;
        // One point in 97 carries something unusual.
        switch (monitorId % 97) {
          case 1:
            point.monitorName = "温度 " + std::to_string(monitorId) + " \U0001F321 \"quoted\" back\\slash\ttab";
            break;
          case 2:
            point.monitorName = std::string(300, 'n');                      // cut to 255
            if (point.dataId == 1000) point.value = std::string(300, 'v');  // cut to 259
            break;
          case 3:
            point.value = "";  // stored as "0"
            break;
          case 4:
            point.value = family == 2 || family == 3 ? "7fFf" : "-12.5";
            point.digitCount = " 3, 1";
            break;
          case 5:
            point.digitCount = "x,2";
            point.value = "99999999999999999999";  // saturates
            break;
          case 6:
            point.digitCount = "4,-1";
            point.value = "3.999";
            break;
          case 7:
            point.roleType = -7;
            point.addrType = 2147483647;
            point.state = 0;
            break;
          default:
            break;
        }
      }
    }
  }
  return catalog;
}

}  // namespace test_support
