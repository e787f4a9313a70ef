// A real forward proxy for tests: Debian's tinyproxy on 127.0.0.1, on a free
// port, with basic authentication, started by the constructor from a config
// file in a folder of its own and stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>

#include "TempDir.h"

namespace QuorlenTest {

class TinyProxy {
 public:
  // Empty user and password: no authentication.
  TinyProxy(const std::string& user, const std::string& password);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // What the proxy wrote to its log so far.
  std::string log() const;

 private:
  bool startOn(int port);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string user_;
  std::string password_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
int freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForListener(int port, int timeoutMs);

}  // namespace QuorlenTest
