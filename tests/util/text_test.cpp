#include <gtest/gtest.h>

#include <clocale>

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

// The wide form lower-cases every letter that has a lower case, in a process
// whose own locale stays "C" (as Node's does), and leaves the rest alone.
TEST(Text, LowerCasesWideTextInEveryScript) {
  ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  struct Case {
    std::wstring text;
    std::wstring lower;
  };
  const Case cases[] = {
      {L"ABC-xyz 09_+", L"abc-xyz 09_+"},
      {L"\u00c4BC\u00d6\u00dc", L"\u00e4bc\u00f6\u00fc"},            // Latin-1
      {L"\u03a3\u0391\u03a3", L"\u03c3\u03b1\u03c3"},                  // Greek
      {L"\u0416\u0401", L"\u0436\u0451"},                               // Cyrillic
      {L"\uff21\uff22", L"\uff41\uff42"},                               // fullwidth
      {std::wstring(1, wchar_t(0x10400)), std::wstring(1, wchar_t(0x10428))},  // beyond U+FFFF
      {L"\u4e2d\u00df\u00e4", L"\u4e2d\u00df\u00e4"},                  // no case, or lower
      {std::wstring(1, wchar_t(0xD800)) + L"A", std::wstring(1, wchar_t(0xD800)) + L"a"},
  };
  for (const Case& c : cases) EXPECT_EQ(toLowerWide(c.text), c.lower) << toUtf8(c.text);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C") << "the process's locale is left alone";
}

TEST(Text, HeaderSafeTextHasNoLineBreakAndNoNul) {
  EXPECT_TRUE(isHeaderSafe(""));
  EXPECT_TRUE(isHeaderSafe("Bearer a.b-c_d~e/f+g= \t\"\xC3\xA4"));
  for (const std::string& text :
       {std::string("a\r\nb"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
        std::string("\n"), std::string("end\r")})
    EXPECT_FALSE(isHeaderSafe(text)) << testing::PrintToString(text);
}

}  // namespace
