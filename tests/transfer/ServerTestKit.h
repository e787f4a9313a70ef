// Sources and targets in memory for the local-server tests, so that a test can
// see exactly which offsets the server asked for and what it stored.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpPeer.h"
#include "TransferFixture.h"
#include "transfer/HttpServer.h"
#include "transfer/Transfer.h"

namespace QuorlenTest {

// Bytes that differ from position to position, so that a shifted range shows.
inline std::string patternBytes(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The byte at an offset of a generated file, for files too big to hold.
inline char generatedByte(uint64_t offset) {
  return static_cast<char>((offset * 7) ^ (offset >> 9) ^ (offset >> 17));
}

inline Quorlen::Transfer::Reader generatedReader(uint64_t size) {
  return [size](char* buffer, uint64_t offset, unsigned room) {
    if (offset >= size) return 0;
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(room, size - offset));
    for (unsigned i = 0; i < n; ++i) buffer[i] = generatedByte(offset + i);
    return static_cast<int>(n);
  };
}

class MemorySource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  Quorlen::Transfer::Reader reader() {
    return [this](char* buffer, uint64_t offset, unsigned size) {
      std::lock_guard<std::mutex> lock(mutex_);
      offsets_.push_back(offset);
      if (offset >= bytes_.size()) return 0;
      const size_t n = std::min<size_t>(size, bytes_.size() - offset);
      std::memcpy(buffer, bytes_.data() + offset, n);
      return static_cast<int>(n);
    };
  }
  std::vector<uint64_t> offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::vector<uint64_t> offsets_;
};

class MemoryTarget {
 public:
  explicit MemoryTarget(size_t size) : bytes_(size, '.') {}
  Quorlen::Transfer::Writer writer() {
    return [this](const char* data, uint64_t offset, unsigned size) {
      std::lock_guard<std::mutex> lock(mutex_);
      offsets_.push_back(offset);
      if (offset + size > bytes_.size()) bytes_.resize(offset + size, '.');
      std::memcpy(&bytes_[offset], data, size);
      return static_cast<int>(size);
    };
  }
  std::vector<uint64_t> offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::vector<uint64_t> offsets_;
};

// waitForCompletion() on a thread of its own.
inline std::future<bool> waitInBackground(std::list<std::string> urls) {
  return std::async(std::launch::async,
                    [urls] { return Quorlen::HttpServer::waitForCompletion(urls); });
}

// A peer's request, repeated while the path answers 404 (not published yet),
// as the peer's own client does.
inline PeerReply requestWhenPublished(const PeerRequest& request) {
  PeerReply reply;
  for (int attempt = 0; attempt < 100; ++attempt) {
    reply = peerRequest(request);
    if (reply.status != 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return reply;
}

inline PeerReply getWhenPublished(const std::string& url,
                                  const std::vector<std::string>& headers = {}) {
  PeerRequest request;
  request.url = url;
  request.headers = headers;
  return requestWhenPublished(request);
}

inline PeerReply putWhenPublished(const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers = {}) {
  PeerRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = body;
  request.headers = headers;
  return requestWhenPublished(request);
}

// A test with a share of the running server; the port is the server's.
class ServerTest : public DescriptorCheck {
 protected:
  std::string url(const std::string& path) const { return localUrl(share.port(), path); }
  std::atomic<bool> stop{false};
  EventRecorder events;
  ServerShare share;
};

// The smallest transport: the owner of file callbacks outside a real one.
class OwnerTransport : public Quorlen::Transfer {
 public:
  bool download(const std::string&, uint64_t, const Writer&, uint64_t) override { return false; }
  bool upload(const Reader&, uint64_t, uint64_t, const std::string&) override { return false; }
  // The registration's event handler: into onEvent, as a passive transport does.
  EventHandler forward() {
    return [this](const std::string& url, uint64_t done, uint64_t total, EventType type) {
      onEvent(url, done, total, type);
    };
  }
  size_t openCount() {
    std::lock_guard<std::mutex> lock(openFilesMutex);
    return openFiles.size();
  }
};

// A plain socket to the server from a loopback address of the test's choice
// (127.0.0.0/8 is all loopback), optionally with a receive buffer as small as
// the system allows, so that the server's sends follow the pace at which the
// test reads.
class SocketPeer {
 public:
  SocketPeer(int port, const std::string& from = "127.0.0.1", bool smallWindow = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (smallWindow) {
      const int size = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
      close();
  }
  ~SocketPeer() { close(); }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The server runs in this process: its end of this connection is one of
  // the process's descriptors. Gives it a small send buffer, as systems
  // without buffer autotuning have, so that the server's sends follow the
  // peer's reading closely; false when the server has not accepted yet.
  bool shrinkServerSendBuffer() const {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
      return false;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fd == fd_) continue;
      sockaddr_in peer{};
      length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port ||
          peer.sin_addr.s_addr != mine.sin_addr.s_addr)
        continue;
      const int size = 4096;
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    }
    return false;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

  // A blocking socket: the call returns once every byte is handed over.
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Takes up to `limit` more bytes, waiting at most `wait` for the first of
  // them; notes when the server has closed the connection.
  size_t read(size_t limit, std::chrono::milliseconds wait) {
    if (fd_ < 0 || closed_) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    std::string buffer(limit, '\0');
    const ssize_t n = ::recv(fd_, &buffer[0], limit, 0);
    if (n <= 0) {
      closed_ = true;
      return 0;
    }
    received_.append(buffer, 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  // Reads everything until the server closes or `limit` passes.
  void readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && fd_ >= 0 && std::chrono::steady_clock::now() < deadline)
      read(1 << 16, std::chrono::milliseconds(100));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace QuorlenTest
