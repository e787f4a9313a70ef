#include "env/WindowsProxyUtil.h"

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

const std::string& WindowsProxyUtil::proxyString(const char* user, const char* password) {
  if (user && *user && password && *password)
    result = std::string(user) + ":" + password + "@" + proxy;
  else
    result = proxy;
  return result;
}

bool WindowsProxyUtil::autoProxyForUrl(const std::wstring&, const wchar_t*,
                                       ProxyLookupAnswer* answer) {
  if (answer == nullptr) return false;
  *answer = ProxyLookupAnswer();
  return false;
}
