#include "env/ProxySettings.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace Quorlen {

namespace {

std::string variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == 0) value = std::getenv(upper);
  return value ? value : "";
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = std::char_traits<char>::length(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

std::string normalizedProxy(std::string proxy) {
  if (startsWithNoCase(proxy, "http://")) proxy.erase(0, 7);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy;
}

}  // namespace

ProxySettings currentUserProxySettings(const std::string& url) {
  ProxySettings settings;
  std::string proxy;
  if (startsWithNoCase(url, "https://"))
    proxy = variable("https_proxy", "HTTPS_PROXY");
  else if (startsWithNoCase(url, "http://"))
    proxy = variable("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = variable("all_proxy", "ALL_PROXY");
  settings.proxy = normalizedProxy(proxy);
  settings.bypass = variable("no_proxy", "NO_PROXY");
  std::replace(settings.bypass.begin(), settings.bypass.end(), ',', ';');
  return settings;
}

}  // namespace Quorlen
