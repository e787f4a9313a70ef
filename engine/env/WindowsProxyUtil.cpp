#include "env/WindowsProxyUtil.h"

#include <algorithm>
#include <cctype>

#include "env/ProxyBypass.h"
#include "env/ProxySettings.h"
#include "env/Url.h"
#include "util/Text.h"

using namespace Quorlen;

bool WindowsProxyUtil::findProxy(const char* url) {
  return findProxyW(fromUtf8(url ? url : "").c_str());
}

bool WindowsProxyUtil::findProxyW(const wchar_t* url) {
  const std::wstring wideUrl = url ? url : L"";
  const std::string narrowUrl = toUtf8(wideUrl);
  const ProxySettings settings = currentUserProxySettings(narrowUrl);
  proxy.clear();
  bypass.clear();

  if (settings.autoDetect || !settings.autoConfigUrl.empty()) {
    const std::wstring configUrl = fromUtf8(settings.autoConfigUrl);
    ProxyLookupAnswer answer;
    if (autoProxyForUrl(wideUrl, configUrl.empty() ? nullptr : configUrl.c_str(), &answer)) {
      // The automatic answer has applied its own bypass rules.
      proxy = answer.proxy;
      bypass = answer.bypass;
      return !proxy.empty();
    }
  }

  proxy = settings.proxy;
  bypass = settings.bypass;
  if (proxy.empty()) return false;
  if (!bypass.empty()) {
    const Chrome::Url parsed(narrowUrl);
    if (matchProxyBypassList(parsed, bypass.c_str(), ';')) proxy.clear();
  }
  return !proxy.empty();
}

namespace {

// Percent-encodes every byte but the unreserved characters of a URL.
std::string encodeUserInfo(const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

const std::string& WindowsProxyUtil::proxyString(const char* user, const char* password) {
  if (!(user && *user && password && *password)) {
    result = proxy;
    return result;
  }
  // The proxy as "[scheme://][user:password@]host[:port][/...]". Credentials
  // that it carries give way to the task's: those are the user's answer when
  // the proxy asked for authentication.
  const size_t schemeEnd = proxy.find("://");
  const size_t hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t authorityEnd = std::min(proxy.find('/', hostStart), proxy.size());
  const size_t at = proxy.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  const size_t hostPort = at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
  const std::string server = proxy.substr(hostPort);
  if (schemeEnd == std::string::npos) {
    // The bare "host:port" form takes them as they are.
    result = std::string(user) + ":" + password + "@" + server;
  } else {
    result = proxy.substr(0, hostStart) + encodeUserInfo(user) + ":" + encodeUserInfo(password) +
             "@" + server;
  }
  return result;
}

bool WindowsProxyUtil::autoProxyForUrl(const std::wstring&, const wchar_t*,
                                       ProxyLookupAnswer* answer) {
  if (answer == nullptr) return false;
  *answer = ProxyLookupAnswer();
  return false;
}
