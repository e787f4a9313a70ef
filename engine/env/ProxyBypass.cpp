#include "env/ProxyBypass.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "env/Ipv4Address.h"

namespace Quorlen {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One "%d" of scanf: white space, an optional sign, at least one digit.
bool scanInt(const char*& p, int& out) {
  const char* q = p;
  while (isSpace(*q)) ++q;
  const char* digits = q;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  long value = std::strtol(q, &end, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  out = static_cast<int>(value);
  p = end;
  return true;
}

// The number of fields that "%d.%d.%d.%d/%d" reads from the entry.
int scanAddressEntry(const char* entry, int fields[5]) {
  static const char separators[5] = {'.', '.', '.', '/', 0};
  const char* p = entry;
  int count = 0;
  for (int i = 0; i < 5; ++i) {
    if (!scanInt(p, fields[i])) break;
    ++count;
    if (i == 4 || *p != separators[i]) break;
    ++p;
  }
  return count;
}

}  // namespace

bool matchProxyBypassList(const Chrome::Url& url, const char* list, char separator) {
  if (list == nullptr) return false;
  const char* p = list;
  while (*p) {
    while (isSpace(*p)) ++p;
    const char* start = p;
    while (*p && *p != separator) ++p;
    size_t length = static_cast<size_t>(p - start);
    if (*p == separator) ++p;
    while (length > 0 && isSpace(start[length - 1])) --length;
    if (length > 255) continue;
    char entry[256];
    std::memcpy(entry, start, length);
    entry[length] = 0;
    if (matchProxyBypassEntry(url, entry, length)) return true;
  }
  return false;
}

bool matchProxyBypassEntry(const Chrome::Url& url, char* entry, size_t length) {
  (void)length;
  if (char* colon = std::strchr(entry, ':')) {
    *colon = 0;
    if (std::atol(colon + 1) != static_cast<long>(url.getPort())) return false;
  }
  const std::string host = url.host();

  int fields[5] = {0, 0, 0, 0, 0};
  const int count = scanAddressEntry(entry, fields);
  if (count >= 4) {
    int bits = 32;
    if (count == 5) bits = fields[4] < 0 ? 0 : fields[4] > 32 ? 32 : fields[4];
    const uint32_t mask = bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
    const uint32_t address = (static_cast<uint32_t>(fields[0] & 0xFF) << 24) |
                             (static_cast<uint32_t>(fields[1] & 0xFF) << 16) |
                             (static_cast<uint32_t>(fields[2] & 0xFF) << 8) |
                             static_cast<uint32_t>(fields[3] & 0xFF);
    const Ipv4Address hostAddress(host);
    if (hostAddress.isInvalid()) return false;
    return (hostAddress.value() & mask) == (address & mask);
  }

  if (entry[0] == '.') {
    const size_t entryLength = std::strlen(entry);
    return host.size() > entryLength &&
           strcasecmp(host.c_str() + host.size() - entryLength, entry) == 0;
  }
  return wildcardMatch(host.c_str(), entry);
}

bool wildcardMatch(const char* text, const char* pattern) {
  const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
  // Only the last star matters once text has been matched past it: a failure
  // after it retries with that star taking one more character, never with an
  // earlier star, which keeps the match at pattern times text steps.
  const char* afterStar = nullptr;  // the pattern just past the last star
  const char* starText = nullptr;   // where that star's run of characters ends
  while (*text) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == 0) return true;
      afterStar = pattern;
      starText = text;
    } else if (*pattern != 0 && upper(*pattern) == upper(*text)) {
      ++pattern;
      ++text;
    } else if (afterStar != nullptr) {
      pattern = afterStar;
      text = ++starText;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace Quorlen
