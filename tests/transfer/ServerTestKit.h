// Sources and targets in memory for the local-server tests, so that a test can
// see exactly which offsets the server asked for and what it stored.
#pragma once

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

}  // namespace QuorlenTest
