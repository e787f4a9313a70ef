// A scripted HTTP (or HTTPS) server on 127.0.0.1 for engine tests. It listens
// on a port that the system picks, answers each path as the test scripts it,
// and records every request (method, path, headers in order, body).
//
// Replies for a path are taken in this order: the queue of one-shot replies
// scripted with reply(), then the path's handler, then its standing reply
// (always()), then the server's default (404 with an empty body unless
// setDefault() says otherwise). A reply can wait before it is sent, drop the
// connection without an answer, or break the connection after part of its body.
//
// All methods may be called from any thread while the server runs; handlers
// run on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

struct MHD_Daemon;

namespace QuorlenTest {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;        // wait this long before answering (cut short when the server stops)
  bool drop = false;      // close the connection without any answer
  long breakAfter = -1;   // >= 0: announce the whole body, send this many bytes, then close
  size_t pieceBytes = 0;  // > 0: send the body in pieces of at most this size,
  int pieceMs = 0;        // this long apart
  // A long body without announced length: after `body`, `fill` over and
  // over, `fillBytes` bytes of it in all (kEndless: without end), then `tail`.
  std::string fill;
  uint64_t fillBytes = 0;
  std::string tail;
  static constexpr uint64_t kEndless = UINT64_MAX;

  static Reply json(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static Reply dropped() {
    Reply r;
    r.drop = true;
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the decoded arguments as "a=1&b=2", in their order
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the request was complete

  // The first header of that name (case-insensitive); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The header names in their order.
  std::vector<std::string> headerNames() const;
  // The body parsed as JSON; null when it is not JSON.
  Json::Value json() const;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Tls {
    std::string certificatePem;
    std::string keyPem;
  };

  ScriptedServer();
  explicit ScriptedServer(const Tls& tls);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by the path.
  std::string url(const std::string& path = "/") const;

  // One-shot replies for a path, used in the order scripted.
  void reply(const std::string& path, Reply r);
  void reply(const std::string& path, int status, const std::string& body = "");
  // The reply for a path once its queue is used up.
  void always(const std::string& path, Reply r);
  void always(const std::string& path, int status, const std::string& body = "");
  // A handler for a path, asked once the queue is used up.
  void handle(const std::string& path, Handler handler);
  // The reply for every path without a script of its own.
  void setDefault(Reply r);
  // A handler for every path without a script of its own; it takes the place of the default.
  void handleAll(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const;
  // The paths of all requests, in their order.
  std::vector<std::string> paths() const;
  // Waits until at least n requests have been recorded.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

  // Used by the server's callbacks.
  struct Connection;
  Reply replyFor(const RecordedRequest& request);
  void record(const RecordedRequest& request);
  void pause(int ms);

 private:
  void start(const Tls* tls);

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool tls_ = false;
  std::string certificate_;  // kept alive for the daemon
  std::string key_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Reply> standing_;
  Handler defaultHandler_;
  Reply default_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace QuorlenTest
