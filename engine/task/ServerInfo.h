// The context of the requests of one task or one transfer channel: the
// credential record, the cancel flag, proxy use, API key, task time, time-out
// and extra headers. One ServerInfo serves one request at a time, on the
// thread that calls request(); cancel() may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <json/json.h>

namespace Quorlen {

struct AuthToken;

class ServerInfo {
 public:
  ServerInfo() = default;
  virtual ~ServerInfo() = default;
  ServerInfo(const ServerInfo&) = delete;
  ServerInfo& operator=(const ServerInfo&) = delete;

  // One exchange: a POST of `body` (a GET without body when noBody is set)
  // with the engine's headers, answered into `reply`. `body` gains
  // "task_time" when taskTime is set. Returns the HTTP status, -1 when the
  // exchange did not complete (network, TLS, time-out, cancel), -2 for a 2xx
  // reply that is not JSON, for a reply longer than 128 MiB (whatever its
  // status), and, with nothing sent, for a header value that holds CR, LF or
  // NUL; -3 when the proxy asks for authentication, 0 when no exchange could
  // be set up. TLS peers and host names are always verified.
  int request(const std::string& url, Json::Value& body, Json::Value& reply, bool noBody);
  // The same POST of a body already written out (with its "task_time", if
  // any): a caller that tries again need not keep the body's tree.
  int requestText(const std::string& url, const std::string& bodyText, Json::Value& reply);

  // Makes a request in flight abort. Any thread may call it; it returns at once.
  void cancel() { cancelRequested = true; }

  AuthToken* authToken = nullptr;            // not owned; null: no authorisation
  std::atomic<bool> cancelRequested{false};  // cleared by request() as it begins
  bool useProxy = false;
  std::string proxyUser;      // UTF-8
  std::string proxyPassword;  // UTF-8
  std::string apiKey;         // "Quorlen-Key: " header; empty: none
  int64_t taskTime = 0;       // ms since 1970-01-01 UTC; 0: not sent
  int timeout = 0;            // limit of a whole exchange in seconds; <= 0: none
  std::map<std::string, std::string> extraHeaders;
  int lastCurlCode = 0;  // libcurl result of the last exchange
  // The owner's own cancel flag (a task's), also tested while a request runs,
  // so that a cancel that comes just before request() clears cancelRequested
  // is not lost. Not owned; null: none.
  const std::atomic<bool>* ownerCanceled = nullptr;

 protected:
  // Reads a reply's text into `reply` as jsonParse does; false when it is not
  // JSON. A channel that reads a long list in its own way replaces it.
  virtual bool parseReply(const std::string& text, Json::Value& reply);

 private:
  // One exchange of `body` (written out here) or of `bodyText`.
  int exchange(const std::string& url, Json::Value* body, const std::string* bodyText,
               Json::Value& reply, bool noBody);
};

}  // namespace Quorlen
