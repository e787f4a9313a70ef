// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>
#include <string>

namespace Quorlen {

struct Md5Context {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t state[4];
  unsigned char buffer[64];
};

void md5Init(Md5Context& context);
// A length of 0 or less does nothing.
void md5Update(Md5Context& context, const unsigned char* input, long length);
void md5Final(unsigned char digest[16], Md5Context& context);
void md5Transform(uint32_t state[4], const unsigned char block[64]);

// The digest as 32 lowercase hex digits.
std::string md5Hex(const std::string& text);
// md5Hex of the UTF-8 form; the device uid is made this way.
std::string md5HexWide(const std::wstring& text);

}  // namespace Quorlen
