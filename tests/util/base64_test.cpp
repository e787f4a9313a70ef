#include <gtest/gtest.h>

#include <string>

#include "util/Base64.h"

using namespace Quorlen;

namespace {

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The test vectors of RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded) << plain;
    EXPECT_EQ(text(base64Decode(encoded.c_str())), plain) << encoded;
    EXPECT_EQ(text(base64DecodeString(encoded)), plain) << encoded;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string encoded = base64Encode(bytes);
  EXPECT_EQ(encoded.size() % 4, 0u);
  EXPECT_NE(encoded.find('+'), std::string::npos);
  EXPECT_NE(encoded.find('/'), std::string::npos);
  EXPECT_EQ(text(base64DecodeString(encoded)), bytes);
}

TEST(Base64, DecodeStopsAtFirstForeignCharacter) {
  EXPECT_EQ(text(base64Decode("Zm9v YmFy")), "foo");
  EXPECT_EQ(text(base64Decode("Zm9v\nYmFy")), "foo");
  EXPECT_EQ(text(base64Decode("====")), "");
  EXPECT_EQ(text(base64Decode("=")), "");
  EXPECT_EQ(text(base64Decode("Zg")), "f");  // padding is optional
  EXPECT_EQ(text(base64Decode(nullptr)), "");
  // Only two "=" are dropped; a third stops the decoding where it stands.
  EXPECT_EQ(text(base64Decode("Zm8===")), "fo");
}

TEST(Base64, BasicCredentialForm) {
  EXPECT_EQ(base64Encode(std::string("device:secret")), "ZGV2aWNlOnNlY3JldA==");
  const unsigned char one[] = {0xFF};
  EXPECT_EQ(base64Encode(one, 1), "/w==");
}

}  // namespace
