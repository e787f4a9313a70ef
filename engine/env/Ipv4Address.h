// A host text read as an IPv4 address by the numbers-and-dots rules of
// inet_aton: one to four parts, each decimal, octal (leading 0) or hex ("0x"),
// the last part filling the remaining bytes.
#pragma once

#include <cstdint>
#include <string>

namespace Quorlen {

class Ipv4Address {
 public:
  explicit Ipv4Address(const std::string& text) : text_(text) { parse(); }

  // True when the text is not empty and is no address; the all-zero address
  // counts as invalid, an empty text as address 0.
  bool isInvalid() const { return value_ == 0 && !text_.empty(); }
  // Host byte order, first dotted part in the top byte; 0 when invalid.
  uint32_t value() const { return value_; }

 private:
  void parse();

  std::string text_;
  uint32_t value_ = 0;
};

}  // namespace Quorlen
