// Finds the system proxy that applies to one URL and builds the proxy text
// that libcurl takes. One object serves one exchange on one thread:
// construct, findProxy(url), and only when that is true proxyString(user,
// password); when findProxy is false no proxy applies and the request goes direct.
#pragma once

#include <string>

// The answer of an automatic proxy lookup.
struct ProxyLookupAnswer {
  std::string proxy;
  std::string bypass;
};

class WindowsProxyUtil {
 public:
  WindowsProxyUtil() = default;
  virtual ~WindowsProxyUtil() = default;

  // The URL in UTF-8; invalid sequences are skipped.
  bool findProxy(const char* url);
  bool findProxyW(const wchar_t* url);
  // The proxy with the credentials when both are non-empty, else the proxy
  // alone: "user:password@host:port" for a proxy without a scheme (inserted
  // as they are), "scheme://user:password@host:port" percent-encoded for one
  // with a scheme. Credentials that the proxy text carries are replaced, so
  // the result never holds two.
  const std::string& proxyString(const char* user, const char* password);
  // The automatic lookup by a configuration URL (or by detection when it is
  // null). This platform has none: it always fails, so the static settings apply.
  bool autoProxyForUrl(const std::wstring& url, const wchar_t* autoConfigUrl,
                       ProxyLookupAnswer* answer);

  const std::string& getProxy() const { return proxy; }
  const std::string& getBypass() const { return bypass; }

 private:
  std::string proxy;   // as the settings give it; empty when none applies
  std::string bypass;  // the bypass list that came with it
  std::string result;  // the last text of proxyString
};
