// The base of every transport. A transport moves the bytes of every file of one
// pass of a transfer channel, either by making requests itself or by publishing
// the files on the local HTTP server and waiting for the peer.
//
// All file bytes flow through two callables: a Reader yields a file's bytes, a
// Writer stores them. FileCallback binds them to files on disk; whatever opens
// a file for a request records the descriptor in openFiles under the request's
// url, and the EVENT_END of that url closes it.
//
// Threads: the owner configures the transport and calls the file operations on
// one thread; cancel() and setSpeedLimit() may come from any thread at any time;
// events arrive on the transport's own threads (several at once for a parallel
// or passive transport), so the event handler must tolerate concurrent calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Quorlen {

class Transfer {
 public:
  enum EventType {
    EVENT_START = 0,     // a request of the file is about to be made, or was accepted
    EVENT_PROGRESS = 1,  // bytes moved
    EVENT_END = 2,       // the file's request ended, complete or not
  };

  // Stores `size` bytes at `offset`; returns the count taken (> 0), or 0 or a
  // negative value on failure.
  using Writer = std::function<int(const char* data, uint64_t offset, unsigned size)>;
  // Fills `buffer` with up to `size` bytes from `offset`; returns the count
  // (> 0), 0 at the end of the data, negative on failure.
  using Reader = std::function<int(char* buffer, uint64_t offset, unsigned size)>;
  // `done` is the file's byte position reached, `total` its size.
  using EventHandler =
      std::function<void(const std::string& url, uint64_t done, uint64_t total, EventType type)>;

  Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The virtual operations, in their fixed slot order. 1, 3, 8 and 9 are never
  // overridden.
  // Closes every descriptor that is still recorded in openFiles.
  /* 0 */ virtual ~Transfer();
  // Receives the file into `path` from byte `start` on; an empty path only
  // counts the bytes.
  /* 1 */ virtual bool downloadFile(const std::string& url, uint64_t total,
                                    const std::wstring& path, uint64_t start);
  // Moves bytes `start` to `total` into `writer`; true when all of them moved.
  /* 2 */ virtual bool download(const std::string& url, uint64_t total, const Writer& writer,
                                uint64_t start) = 0;
  // Sends the file at `path` from byte `start` on; its current size is the
  // total. False, without any event, when the file does not exist.
  /* 3 */ virtual bool uploadFile(const std::wstring& path, uint64_t start, const std::string& url);
  /* 4 */ virtual bool upload(const Reader& reader, uint64_t start, uint64_t total,
                              const std::string& url) = 0;
  // Any thread, any time, more than once.
  /* 5 */ virtual void cancel();
  /* 6 */ virtual bool hasConnectionError();
  /* 7 */ virtual bool hasFileError();
  // Bytes per second for each file of this transport; 0 is no limit. Takes
  // effect at the next block.
  /* 8 */ virtual void setSpeedLimit(uint64_t bytesPerSecond);
  // Every event of every transport passes here: EVENT_END closes the url's
  // file, then the event goes to eventHandler (outside the lock).
  /* 9 */ virtual void onEvent(const std::string& url, uint64_t done, uint64_t total,
                               EventType type);

  // Set by cancel(); never cleared.
  std::atomic<bool> canceled{false};
  // Proxy settings of the channel; only requests through the relay server
  // (viaServer) may use them.
  bool useProxy = false;
  std::string proxyUser;
  std::string proxyPassword;
  bool viaServer = false;
  // Set by the owner before the first file operation and not changed during
  // the pass.
  EventHandler eventHandler;

  // Guards openFiles.
  std::mutex openFilesMutex;
  // Descriptors opened by this transport's file callbacks, by request url.
  std::map<std::string, int> openFiles;
  // Bytes per second; 0 is no limit.
  std::atomic<uint64_t> speedLimit{0};
};

}  // namespace Quorlen
