#include "tools/platform-sim/push_hub.h"
#include "tools/platform-sim/sim_state.h"

namespace platform_sim {

bool SimStatePushCatalogue::SidKnown(const std::string& sid) {
  return m_state.userOfSid(sid).has_value();
}

std::vector<PushPoint> SimStatePushCatalogue::PointsOf(const std::string&) {
  std::vector<PushPoint> points;
  m_state.withCatalog([&points](const SimCatalog& catalog) {
    for (const SimBoxList& list : catalog.lists) {
      for (const SimBox& box : list.boxes) {
        for (const SimGroup& group : box.groups) {
          for (const SimPoint& point : group.points) {
            PushPoint pushed;
            pushed.monitorId = point.monitorId;
            pushed.value = point.value;
            pushed.state = point.state;
            pushed.dataId = point.dataId;
            pushed.digitCount = point.digitCount;
            pushed.addrType = point.addrType;
            points.push_back(std::move(pushed));
          }
        }
      }
    }
  });
  return points;
}

void SimStatePushCatalogue::ApplyWrite(int32_t monitorId, const std::string& value, const std::string& text) {
  m_state.updateCatalog([monitorId, &value](SimCatalog& catalog) {
    for (SimBoxList& list : catalog.lists) {
      for (SimBox& box : list.boxes) {
        for (SimGroup& group : box.groups) {
          for (SimPoint& point : group.points) {
            if (point.monitorId == monitorId) point.value = value;
          }
        }
      }
    }
  });
  m_state.recordWriteBack(text);
}

void SimStatePushCatalogue::SetBoxState(int32_t boxId, int32_t state) {
  m_state.updateCatalog([boxId, state](SimCatalog& catalog) {
    for (SimBoxList& list : catalog.lists) {
      for (SimBox& box : list.boxes) {
        if (box.boxId == boxId) box.state = state;
      }
    }
  });
}

}  // namespace platform_sim
