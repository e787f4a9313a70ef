#include "task/LogMask.h"

#include <atomic>

namespace Quorlen {

namespace {

const char* const kSecretMembers[] = {
    "password", "user_token", "access_token", "refresh_token",
    "auth_key", "authz_key",  "uid"};  // the partner service's user id

// Longer than any secret name, even with every character written as "\uXXXX".
constexpr size_t kLongestName = 6 * 16;

std::atomic<uint64_t> maskedTexts{0};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// The closing quote of the string whose opening quote is at `open`, looked
// for within `limit` characters; npos when there is none.
size_t closingQuote(const std::string& text, size_t open, size_t limit) {
  const size_t end = limit < text.size() - open ? open + 1 + limit : text.size();
  for (size_t i = open + 1; i < end; ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i;
  }
  return std::string::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the string text between the quotes names a secret once its escapes
// are read (a reader of the JSON would see "pass\u0077ord" as "password").
bool namesSecret(const std::string& text, size_t begin, size_t end) {
  std::string name;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    if (++i >= end) return false;
    switch (text[i]) {
      case '"':
      case '\\':
      case '/': name += text[i]; break;
      case 'u': {
        if (end - i < 5) return false;
        int code = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int digit = hexDigit(text[i + k]);
          if (digit < 0) return false;
          code = code * 16 + digit;
        }
        if (code == 0 || code > 0x7F) return false;  // no secret name holds such a character
        name += static_cast<char>(code);
        i += 4;
        break;
      }
      default: return false;  // the other escapes are control characters
    }
  }
  return isSecretMember(name);
}

// The end of the value that starts at `i`: a string up to its closing quote,
// an object or array up to its closing bracket (strings inside it skipped),
// else a bare run of characters. A value that is not closed runs to the end.
size_t valueEnd(const std::string& text, size_t i) {
  if (i >= text.size()) return i;
  const char first = text[i];
  if (first == '"') {
    const size_t close = closingQuote(text, i, std::string::npos);
    return close == std::string::npos ? text.size() : close + 1;
  }
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const size_t close = closingQuote(text, i, std::string::npos);
        if (close == std::string::npos) return text.size();
        i = close;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
    ++i;
  return i;
}

}  // namespace

bool isSecretMember(const std::string& name) {
  for (const char* secret : kSecretMembers)
    if (name == secret) return true;
  return false;
}

std::string maskedText(const std::string& text) {
  ++maskedTexts;
  std::string out;
  size_t copied = 0;
  // Every quote may open a name: the text need not be JSON, and a quote that
  // closes a string cannot begin a name in JSON that is.
  for (size_t i = text.find('"'); i != std::string::npos; i = text.find('"', i + 1)) {
    const size_t close = closingQuote(text, i, kLongestName);
    if (close == std::string::npos || !namesSecret(text, i + 1, close)) continue;
    size_t value = skipSpace(text, close + 1);
    if (value >= text.size() || text[value] != ':') continue;
    value = skipSpace(text, value + 1);
    const size_t end = valueEnd(text, value);
    if (end == value) continue;
    out.append(text, copied, value - copied);
    out += '"';
    out += kLogMask;
    out += '"';
    copied = end;
    i = end - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

uint64_t maskedTextCount() { return maskedTexts.load(); }

}  // namespace Quorlen
