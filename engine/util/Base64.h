// Base64 with the standard alphabet and "=" padding (RFC 4648).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorlen {

std::string base64Encode(const unsigned char* data, size_t length);
std::string base64Encode(const std::string& bytes);
// Drops at most two "=" from the end, then decodes up to the first character
// outside the alphabet (white space included) and returns what came before it.
std::vector<uint8_t> base64Decode(const char* text);
std::vector<uint8_t> base64DecodeString(const std::string& text);

}  // namespace Quorlen
