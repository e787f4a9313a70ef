/*
 * Plays HTTP clients against a local server at three levels: libcurl requests, the curl program,
 * and bytes on a plain TCP socket. For libcurl, `peerRequest()` hands a `Transfer` to the
 * callbacks, which feed the request body, fill the reply and break off when the byte limit is
 * reached. The two functions at the end open listening sockets whose descriptors belong to the
 * caller.
 */
#include "HttpPeer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// Handed to `posix_spawnp` so that curl runs with the test's own environment.
extern char** environ;

namespace QuorlenTest {

namespace {

// Shared state of the callbacks of one request. It lives on the stack of `peerRequest()` and holds
// pointers to the caller's request and the reply being filled.
struct Transfer {
  const PeerRequest* request;
  PeerReply* reply;
  size_t sent = 0;
  long long received = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const size_t n = size * count;
  t.received += static_cast<long long>(n);
  t.reply->body.append(data, n);
  // Returning a count other than `n` makes libcurl fail the transfer. The chunk is already stored,
  // so the body can exceed the limit: with a limit of 10 and a first chunk of 16, all 16 bytes are
  // kept.
  if (t.request->abortAfterBytes >= 0 && t.received >= t.request->abortAfterBytes) return 0;
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The status line itself stays in the list as its first entry.
  if (line.rfind("HTTP/", 0) == 0) t.reply->headers.clear();  // a new reply (after 100)
  if (!line.empty()) t.reply->headers.push_back(line);
  return size * count;
}

size_t onRead(char* buffer, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const std::string& body = t.request->body;
  size_t n = std::min(size * count, body.size() - t.sent);
  if (t.request->abortAfterBytes >= 0) {
    const size_t limit = static_cast<size_t>(t.request->abortAfterBytes);
    // With a body of 25 bytes, a limit of 10 and a buffer of 16, the first call sends 10 and the
    // next aborts. Without a limit, returning 0 at the end of the body tells libcurl that the
    // upload is complete.
    if (t.sent >= limit) return CURL_READFUNC_ABORT;
    n = std::min(n, limit - t.sent);
  }
  std::memcpy(buffer, body.data() + t.sent, n);
  t.sent += n;
  return n;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string PeerReply::header(const std::string& name) const {
  // The colon is part of the comparison, so asking for "Content" does not match "Content-Length".
  const std::string prefix = lower(name) + ":";
  for (const std::string& line : headers) {
    if (lower(line.substr(0, prefix.size())) != prefix) continue;
    std::string value = line.substr(prefix.size());
    // For an empty or all-space value the search gives `npos`, and the erase leaves an empty
    // string.
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return std::string();
}

PeerReply peerRequest(const PeerRequest& request) {
  PeerReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.curlCode = CURLE_FAILED_INIT;
    return reply;
  }
  Transfer t{&request, &reply};
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  if (request.maxReceiveSpeed > 0)
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(request.maxReceiveSpeed));
  if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    // A chunked upload announces no length; otherwise the size set here becomes the
    // Content-Length.
    if (request.chunked)
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    else
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; changing only the method's name would leave it waiting for
    // one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // This changes just the method's name in the request; `body` is not sent for such methods.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set after the last append, because the first append to an empty list changes the `headers`
  // pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  reply.curlCode = curl_easy_perform(curl);
  // `status` stays 0 when no reply arrived, so `curlCode` tells why.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  return reply;
}

PeerReply peerGet(const std::string& url, const std::vector<std::string>& headers) {
  PeerRequest request;
  request.url = url;
  request.headers = headers;
  return peerRequest(request);
}

PeerReply peerPut(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers) {
  PeerRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = body;
  request.headers = headers;
  return peerRequest(request);
}

CurlRun runCurl(const std::vector<std::string>& arguments) {
  CurlRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> args{"curl"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The output is read to its end before `waitpid`; the other way round, curl could block on a
  // full pipe and never exit.
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    int status = 0;
    // `exitCode` stays -1 when curl could not be started or was ended by a signal.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  }
  ::close(out[0]);
  return run;
}

std::string localUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect resets `fd_` to -1, so `connected()` reports it and the other methods do
  // nothing.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // `send` may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::receiveAll(std::chrono::milliseconds limit, bool* closed) {
  // `npos` is a count that is never reached, so only the limit, a close or an error ends the
  // reading.
  return receive(std::string::npos, limit, closed);
}

int RawConnection::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

std::string RawConnection::receive(size_t count, std::chrono::milliseconds limit, bool* closed) {
  std::string received;
  if (closed) *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && received.size() < count) {
    // The remaining time is computed anew in each round, so `limit` covers the whole call and not
    // each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    // Asks for no more than is missing: with 60 of 100 bytes received, at most 40. Later bytes
    // stay in the socket for the next call.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - received.size()), 0);
    if (n <= 0) {
      // An error such as a reset counts as closed too. When `count` is reached first, `closed`
      // stays false.
      if (closed) *closed = true;
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second call harmless, as when the destructor follows an explicit `close()`.
  fd_ = -1;
}

int occupyPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is left at 0, which makes the system pick a free one; `getsockname` then reads it
  // back. `port` is written only on success.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace QuorlenTest
