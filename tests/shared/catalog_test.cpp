/*
 * Checks that a value-initialised MPInfo is all zero bytes and that SetFixedText stores up to 255
 * characters plus a terminator. For longer text it returns false, keeps the first 255 characters
 * and leaves the next field untouched.
 */
#include "shared/catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Catalog, NewRecordIsZeroFilled) {
  MPInfo info{};
  unsigned char zeros[sizeof(MPInfo)] = {};
  EXPECT_EQ(std::memcmp(&info, zeros, sizeof info), 0);
}

TEST(Catalog, FixedTextKeepsShortTextAndCutsLongText) {
  MPInfo info{};
  EXPECT_TRUE(SetFixedText(info.monitorName, L"Pump 1"));
  EXPECT_EQ(FixedText(info.monitorName), L"Pump 1");

  const std::wstring exact(255, L'x');
  EXPECT_TRUE(SetFixedText(info.monitorName, exact));
  EXPECT_EQ(FixedText(info.monitorName), exact);

  const std::wstring longer(300, L'y');
  EXPECT_FALSE(SetFixedText(info.monitorName, longer));
  EXPECT_EQ(FixedText(info.monitorName), std::wstring(255, L'y'));
  EXPECT_EQ(info.monitorName[255], L'\0');
  // The field after the name is untouched.
  EXPECT_EQ(info.dataId, 0);
}
