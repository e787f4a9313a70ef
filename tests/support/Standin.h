// Starts the stand-in service (tools/standin) as a child process on a free
// loopback port and talks to its control interface. The process ends with the
// object, or with the test process if that dies first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <json/json.h>

namespace QuorlenTest {

class Standin {
 public:
  // extraArgs are appended to the stand-in's command line.
  explicit Standin(const std::string& extraArgs = "");
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string baseUrl() const;  // http://127.0.0.1:<port>/
  std::string apiUrl() const;   // .../api/v1/
  std::string pushUrl() const;  // .../push/v1/
  static const char* apiKey() { return "standin-key"; }

  // One request to the control interface, e.g. control("POST", "faults", rule).
  // Throws when the stand-in does not answer 200.
  Json::Value control(const std::string& method, const std::string& path,
                      const Json::Value& body = Json::Value());
  // The recorded requests whose path starts with prefix.
  Json::Value requests(const std::string& prefix = "");

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string portFile_;
};

// A plain HTTP exchange with libcurl, for tests that play a peer or check a
// server: returns the status (-1 when there was no exchange).
struct HttpReply {
  long status = -1;
  std::string body;
  std::string headers;
};
HttpReply httpRequest(const std::string& method, const std::string& url,
                      const std::string& body = "", const std::vector<std::string>& headers = {});

}  // namespace QuorlenTest
