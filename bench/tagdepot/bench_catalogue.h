// The benchmarks' catalogue: 10 boxes of 10 groups of 1,000 points over the
// library's data types (100,000 points, ids 1..100,000 in order), and the
// change records a value push carries for one of them.
#pragma once

#include <cstdint>
#include <string>

#include "shared/catalog.h"

namespace tagdepot_bench {

inline constexpr int kBoxes = 10;
inline constexpr int kGroupsPerBox = 10;
inline constexpr int kPointsPerGroup = 1000;
inline constexpr int kPointCount = kBoxes * kGroupsPerBox * kPointsPerGroup;

BoxInfoList MakeCatalogue();
// A kind 0 record for point `id` holding `raw`.
MPInfo ChangeOf(int32_t id, uint64_t raw);
// The OPC item name of point `id`.
std::wstring ItemName(int32_t id);

}  // namespace tagdepot_bench
