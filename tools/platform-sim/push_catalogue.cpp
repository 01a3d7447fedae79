/*
 * Bridges SimState and the push hub. Every read walks all lists, boxes, groups and points of the
 * catalog inside withCatalog, and every change goes through updateCatalog with the same nested
 * walk. NextPushValue derives the value a timed value push sends next from a point's current
 * value, its digitCount and the form of its data type.
 */
#include "tools/platform-sim/push_hub.h"
#include "tools/platform-sim/sim_state.h"

#include <cstdio>
#include <cstdlib>

#include "shared/data_types.h"

namespace platform_sim {

// Takes the fraction digit count from the second number of digitCount and clamps it to 0..6.
// Numeric forms add one unit of the last fraction digit: "12.34" with "3,2" steps by 0.01 to
// "12.35". Binary flips the last character. Every other form, and any dataId without a known type,
// returns the value unchanged.
std::string NextPushValue(const PushPoint& point) {
  int intDigits = 0;
  int fracDigits = 0;
  // If digitCount does not match "%d,%d", the digit counts keep their 0 defaults, so the step is 1
  // and no decimals are printed.
  std::sscanf(point.digitCount.c_str(), "%d,%d", &intDigits, &fracDigits);
  fracDigits = fracDigits < 0 ? 0 : fracDigits > 6 ? 6 : fracDigits;
  const DataType* type = FindDataType(point.dataId);
  switch (type != nullptr ? type->form : DataForm::Text) {
    case DataForm::Signed:
    case DataForm::Unsigned:
    case DataForm::Float:
    case DataForm::Double: {
      double step = 1.0;
      for (int i = 0; i < fracDigits; ++i) step /= 10.0;
      double value = std::strtod(point.value.c_str(), nullptr) + step;
      // The value wraps into 0..1000. For example, "1000" with 0 fraction digits becomes 1001 and
      // is reset to 0.
      if (value > 1000.0 || value < 0.0) value = 0.0;
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", fracDigits, value);
      return text;
    }
    case DataForm::Binary: {
      std::string text = point.value.empty() ? "0" : point.value;
      // An empty value is first taken as "0" and so becomes "1"; "10" becomes "11".
      text.back() = text.back() == '1' ? '0' : '1';
      return text;
    }
    default:
      return point.value;
  }
}

bool SimStatePushCatalogue::SidKnown(const std::string& sid) {
  return m_state.userOfSid(sid).has_value();
}

// The sid is ignored, so every session sees all catalog points in catalog order.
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

void SimStatePushCatalogue::SetValue(int32_t monitorId, const std::string& value) {
  m_state.updateCatalog([monitorId, &value](SimCatalog& catalog) {
    for (SimBoxList& list : catalog.lists) {
      for (SimBox& box : list.boxes) {
        for (SimGroup& group : box.groups) {
          for (SimPoint& point : group.points) {
            // There is no break, so every point sharing this monitorId receives the value.
            if (point.monitorId == monitorId) point.value = value;
          }
        }
      }
    }
  });
}

// The parsed value is stored first; the raw message text is then recorded with SimState.
void SimStatePushCatalogue::ApplyWrite(int32_t monitorId, const std::string& value, const std::string& text) {
  SetValue(monitorId, value);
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
