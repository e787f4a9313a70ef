// The peer side of tests of the local HTTP server: real HTTP clients talking
// to 127.0.0.1 only. peerRequest() goes through libcurl, runCurl() runs the
// curl program, RawConnection speaks bytes on a plain socket for requests that
// no well-behaved client would send.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace QuorlenTest {

struct PeerReply {
  int curlCode = 0;  // CURLE_OK is 0
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines of the reply
  // The value of the first header of that name (case-insensitive); empty when absent.
  std::string header(const std::string& name) const;
};

struct PeerRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  // A PUT sends this body (its length as Content-Length unless `chunked`).
  std::string body;
  bool chunked = false;
  // Abort after this many body bytes arrived (a peer that goes away mid-body).
  long long abortAfterBytes = -1;
  // Bytes per second at which the client takes the reply; 0 is no limit.
  long long maxReceiveSpeed = 0;
  long timeoutSeconds = 60;
};

PeerReply peerRequest(const PeerRequest& request);
// A plain GET of a URL.
PeerReply peerGet(const std::string& url, const std::vector<std::string>& headers = {});
// A PUT of `body` to a URL.
PeerReply peerPut(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers = {});

// Runs the curl program with these arguments; its exit code and standard output.
struct CurlRun {
  int exitCode = -1;
  std::string output;
};
CurlRun runCurl(const std::vector<std::string>& arguments);

// "http://127.0.0.1:<port><path>"
std::string localUrl(int port, const std::string& path);

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Everything the server sends until it closes the connection or `limit`
  // passes; `closed` tells which.
  std::string receiveAll(std::chrono::milliseconds limit, bool* closed = nullptr);
  // The same, returning as soon as `count` bytes have come.
  std::string receive(size_t count, std::chrono::milliseconds limit, bool* closed = nullptr);
  // The port of this end of the connection.
  int localPort() const;
  void close();

 private:
  int fd_ = -1;
};

// Binds 0.0.0.0:<port> and listens, the way another program holding the port
// would; -1 on failure.
int occupyPort(int port);

// A listening socket on 127.0.0.1 at a port the system picks, written to
// `port`; -1 on failure.
int listenOnLoopback(int& port);

}  // namespace QuorlenTest
