// The parts of an http or https URL that the proxy bypass rules look at.
#pragma once

#include <cstdint>
#include <string>

namespace Chrome {

class Url {
 public:
  explicit Url(const std::string& text) { parse(text); }
  virtual ~Url() = default;

  // Any other scheme gives the reset state: not secure, port 80, empty host,
  // path "/", empty query.
  void parse(const std::string& text);
  void reset();

  bool isSecure() const { return secure; }
  uint16_t getPort() const { return port; }
  std::string host() const { return host_; }
  const std::string& getPath() const { return path; }
  const std::string& getQuery() const { return query; }

 private:
  void parseHostPort(const std::string& authority);
  void parsePathQuery(const std::string& rest);

  bool secure = false;
  uint16_t port = 80;
  std::string host_;
  std::string path = "/";  // always begins with "/"
  std::string query;       // empty or begins with "?"
};

}  // namespace Chrome
