// The current user's proxy settings on this platform: the conventional
// environment variables. https URLs take https_proxy / HTTPS_PROXY, http URLs
// http_proxy / HTTP_PROXY, either falls back to all_proxy / ALL_PROXY;
// no_proxy / NO_PROXY is the bypass list. There is no automatic detection
// here, so the automatic mode is always off.
#pragma once

#include <string>

namespace Quorlen {

struct ProxySettings {
  bool autoDetect = false;
  std::string autoConfigUrl;
  std::string proxy;   // "[scheme://][user:password@]host:port" (no "http://"), or empty
  std::string bypass;  // entries separated by ";", or empty
};

// The settings that apply to a URL. A leading "http://" and a trailing "/" of
// the proxy are dropped, so that it has the form "host:port" to which the
// credentials are prefixed; the bypass list's "," separators become ";".
// Reads the environment: callers do not change it while requests run.
ProxySettings currentUserProxySettings(const std::string& url);

}  // namespace Quorlen
