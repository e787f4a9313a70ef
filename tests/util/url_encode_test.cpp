#include <gtest/gtest.h>

#include "util/UrlEncode.h"

using namespace Quorlen;

namespace {

TEST(UrlEncode, FormFlavour) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b*c~d/\xC3\xA9", "a+b*c%7Ed%2F%C3%A9"},
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"100%", "100%25"},
      {"a+b", "a%2Bb"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      {std::string("ab\0cd", 5), "ab"},  // up to the first NUL
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urlEncode(in), out) << in;
}

TEST(UrlEncode, WideUsesUtf8) {
  EXPECT_EQ(urlEncodeWide(L"a b*c~d/\u00e9"), "a+b*c%7Ed%2F%C3%A9");
  EXPECT_EQ(urlEncodeWide(L"\U0001F600"), "%F0%9F%98%80");
}

}  // namespace
