/*
 * Builds the benchmarks' catalogue of boxes, groups and points, plus single-point change records
 * and OPC item names for it; ids are handed out from 1 in box, group, point order, which ItemName
 * relies on to recover the box and group from an id alone.
 */
#include "bench/tagdepot/bench_catalogue.h"

#include <cstring>

#include "tests/support/tagdepot_host.h"

namespace tagdepot_bench {
namespace {

const int32_t kDataIds[] = {100, 104, 200, 204, 206, 400, 404, 406, 1000};

int32_t DataIdOf(int32_t id) {
  // Ids cycle through the nine data ids in turn: id 10 gives index 1, so 104.
  return kDataIds[id % 9];
}

}  // namespace

BoxInfoList MakeCatalogue() {
  BoxInfoList catalogue;
  int32_t id = 1;
  for (int b = 0; b < kBoxes; ++b) {
    BoxInfo& box = tagdepot_test::AddBox(catalogue, 1000000 + b, L"Box" + std::to_wstring(b));
    for (int g = 0; g < kGroupsPerBox; ++g) {
      MPGroupInfo& group = tagdepot_test::AddGroup(box, g, L"Group" + std::to_wstring(g));
      for (int p = 0; p < kPointsPerGroup; ++p, ++id) {
        MPInfo point = tagdepot_test::MakePoint(id, L"Point", DataIdOf(id));
        point.state = 1;
        point.intDigits = 16;
        SetFixedText(point.strValue, L"text");
        tagdepot_test::AddPoint(group, point);
      }
    }
  }
  return catalogue;
}

MPInfo ChangeOf(int32_t id, uint64_t raw) {
  MPInfo point = tagdepot_test::MakePoint(id, L"", DataIdOf(id));
  point.state = 1;
  point.intDigits = 16;
  std::memcpy(point.rawValue, &raw, sizeof raw);
  SetFixedText(point.strValue, std::to_wstring(raw));
  return point;
}

std::wstring ItemName(int32_t id) {
  const int32_t index = id - 1;
  const int box = index / (kGroupsPerBox * kPointsPerGroup);
  // Id 1234 gives index 1233, box 1233 / 10000 = 0, group 1233 / 1000 % 10 = 1, so
  // Box0.Group1.Point_1234.
  const int group = index / kPointsPerGroup % kGroupsPerBox;
  return L"Box" + std::to_wstring(box) + L".Group" + std::to_wstring(group) + L".Point_" + std::to_wstring(id);
}

}  // namespace tagdepot_bench
