#include "env/Url.h"

#include <strings.h>

#include <cstdlib>

namespace Chrome {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix, size_t length) {
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

void Url::reset() {
  secure = false;
  port = 80;
  host_.clear();
  path = "/";
  query.clear();
}

void Url::parse(const std::string& text) {
  size_t start;
  if (startsWithNoCase(text, "http://", 7)) {
    secure = false;
    start = 7;
  } else if (startsWithNoCase(text, "https://", 8)) {
    secure = true;
    start = 8;
  } else {
    reset();
    return;
  }
  const size_t slash = text.find('/', start);
  if (slash == std::string::npos) {
    parseHostPort(text.substr(start));
    parsePathQuery(std::string());
  } else {
    parseHostPort(text.substr(start, slash - start));
    parsePathQuery(text.substr(slash));
  }
}

void Url::parseHostPort(const std::string& authority) {
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    host_ = authority;
    port = secure ? 443 : 80;
  } else {
    host_ = authority.substr(0, colon);
    port = static_cast<uint16_t>(std::strtoul(authority.c_str() + colon + 1, nullptr, 10));
  }
}

void Url::parsePathQuery(const std::string& rest) {
  const size_t mark = rest.find('?');
  path = rest.substr(0, mark);
  if (path.empty()) path = "/";
  query = mark == std::string::npos ? std::string() : rest.substr(mark);
}

}  // namespace Chrome
