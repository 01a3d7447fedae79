#include "tagdepot/tag_names.h"

#include <gtest/gtest.h>

namespace tagdepot {
namespace {

TEST(TagNames, PointAndBoxStateNames) {
  EXPECT_EQ(PointTagName(L"B1", L"G1", L"Temp", 57), L"B1.G1.Temp_57");
  EXPECT_EQ(PointTagName(L"", L"G1", L"Temp", -3), L".G1.Temp_-3");
  EXPECT_EQ(BoxStateTagName(L"B1"), L"B1_\u72B6\u6001");
}

TEST(TagNames, RenameKeepsBoxAndGroupParts) {
  struct Case {
    const wchar_t* oldName;
    const wchar_t* oldMonitorName;
    const wchar_t* newMonitorName;
    int32_t id;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"B1.G1.Temp_57", L"Temp", L"T2", 57, L"B1.G1.T2_57"},
      // Names holding "_" or "." are rebuilt from the known tail, not cut at the first "_".
      {L"B1.G1.Temp_in_57", L"Temp_in", L"T2", 57, L"B1.G1.T2_57"},
      {L"B1.G1.a.b_57", L"a.b", L"c_d", 57, L"B1.G1.c_d_57"},
      // A name that does not end with the old tail: replace between the last "." and the next "_".
      {L"B1.G1.Old_57", L"Other", L"T2", 57, L"B1.G1.T2_57"},
      {L"B1.G1.NoSuffix", L"Other", L"T2", 57, L"B1.G1.T2"},
      {L"NoDots", L"Other", L"T2", 57, L"T2"},
      {L"", L"Other", L"T2", 57, L"T2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenamedTagName(c.oldName, c.oldMonitorName, c.newMonitorName, c.id), c.expected) << c.oldName;
  }
}

}  // namespace
}  // namespace tagdepot
