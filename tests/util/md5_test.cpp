#include <gtest/gtest.h>

#include <string>

#include "util/Md5.h"

using namespace Quorlen;

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) EXPECT_EQ(md5Hex(text), digest) << text;
}

TEST(Md5, PiecewiseUpdateEqualsWhole) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
  const std::string whole = md5Hex(text);
  for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 200u}) {
    Md5Context context;
    md5Init(context);
    for (size_t i = 0; i < text.size(); i += chunk) {
      const size_t n = std::min(chunk, text.size() - i);
      md5Update(context, reinterpret_cast<const unsigned char*>(text.data() + i),
                static_cast<long>(n));
      md5Update(context, nullptr, 0);  // nothing
      md5Update(context, nullptr, -4);
    }
    unsigned char digest[16];
    md5Final(digest, context);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), whole) << "chunk " << chunk;
  }
}

TEST(Md5, WideHashesUtf8Form) {
  EXPECT_EQ(md5HexWide(L"\u00e9"), md5Hex("\xC3\xA9"));
  const std::string hex = md5HexWide(L"00:11:22:33:44:55");
  ASSERT_EQ(hex.size(), 32u);
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
}

}  // namespace
