#include "env/Ipv4Address.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace Quorlen {

void Ipv4Address::parse() {
  value_ = 0;
  unsigned long parts[4];
  int count = 0;
  const char* p = text_.c_str();
  if (*p == 0) return;
  for (;;) {
    if (count == 4) return;                                     // a fifth part
    if (!std::isdigit(static_cast<unsigned char>(*p))) return;  // empty or not a number
    char* end = nullptr;
    errno = 0;
    const unsigned long part = std::strtoul(p, &end, 0);
    if (errno == ERANGE) return;
    parts[count++] = part;
    if (*end == 0) break;
    if (*end != '.') return;
    p = end + 1;
  }
  // The last part fills the bytes that the others leave.
  static const unsigned long lastLimit[4] = {0xFFFFFFFFul, 0xFFFFFFul, 0xFFFFul, 0xFFul};
  for (int i = 0; i + 1 < count; ++i)
    if (parts[i] > 0xFF) return;
  if (parts[count - 1] > lastLimit[count - 1]) return;
  uint32_t value = 0;
  for (int i = 0; i + 1 < count; ++i) value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  value |= static_cast<uint32_t>(parts[count - 1]);
  value_ = value;
}

}  // namespace Quorlen
