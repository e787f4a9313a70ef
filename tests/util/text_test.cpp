#include <gtest/gtest.h>

#include "util/Text.h"

using namespace Quorlen;

namespace {

TEST(Text, RoundTripsEveryPlane) {
  const std::wstring samples[] = {
      L"", L"plain", L"caf\u00e9", L"\u65e5\u672c\u8a9e", L"emoji \U0001F600 end", L"\U0010FFFF"};
  for (const auto& s : samples) EXPECT_EQ(fromUtf8(toUtf8(s)), s);
  EXPECT_EQ(toUtf8(L"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(toUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Text, LoneSurrogateSurvivesRoundTrip) {
  std::wstring s = L"a";
  s += static_cast<wchar_t>(0xD800);
  s += L"b";
  EXPECT_EQ(fromUtf8(toUtf8(s)), s);
}

TEST(Text, InvalidSequencesAreDropped) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"a\x80"
       "b",
       L"ab"},          // stray continuation byte
      {"a\xC3", L"a"},  // truncated at the end
      {"a\xC3"
       "b",
       L"ab"},                    // lead without continuation
      {"\xC0\xAF", L""},          // overlong "/"
      {"\xF4\x90\x80\x80", L""},  // above U+10FFFF
      {"\xFF"
       "x",
       L"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUtf8(c.utf8), c.wide) << c.utf8;
  EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
}

TEST(Text, LowerCasesAsciiOnly) {
  EXPECT_EQ(toLowerAscii("ERROR_SERVER_NETWORK"), "error_server_network");
  EXPECT_EQ(toLowerAscii("Caf\xC3\x89"), "caf\xC3\x89");
}

}  // namespace
