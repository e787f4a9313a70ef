// Binds one file on disk to a Transfer::Reader or a Transfer::Writer. The file
// is opened at the first read or write, and the descriptor is recorded in the
// owner's openFiles under the url, where the url's EVENT_END closes it; the
// callback never closes it itself. It seeks only when the requested offset
// differs from where the descriptor stands, so a sequential transfer never
// seeks, and it throttles every block to the owner's speed limit.
//
// Each copy (every callable made from it) has its own descriptor, position and
// throttle window, and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/Throttle.h"
#include "transfer/Transfer.h"

namespace Quorlen {

struct FileCallback {
  // Keeps the url and the path; its copies share them.
  FileCallback(const std::string& url, const std::wstring& path, Transfer* owner);
  // Lends them instead: both outlive every copy and stay as they are while
  // the copies are used (a channel's list and a task's own record during a
  // pass), so that a queued or published copy holds no text of its own.
  FileCallback(const std::string* lentUrl, const std::wstring* lentPath, Transfer* owner);

  // Transfer::Writer. The first write opens the file for writing, creating it
  // (0600), and empties it only when that write is at offset 0, so a resumed
  // download keeps what it has. With an empty path nothing is stored and every
  // block counts as taken.
  int write(const char* data, uint64_t offset, unsigned size);
  // Transfer::Reader. Returns 0 at the end of the file; an empty path fails.
  int read(char* buffer, uint64_t offset, unsigned size);

  Transfer::Writer asWriter() const;
  Transfer::Reader asReader() const;

  // The callables outlive the calls that make them (in a parallel
  // transport's queue and in the local server's registry).
  const std::string& url() const { return *url_; }
  int fd = -1;
  uint64_t position = 0;
  Transfer* owner;
  // Holds the blocks to the owner's speed limit; each copy has its own window.
  Throttle throttle;

 private:
  struct Kept {
    std::string url;
    std::string path;  // UTF-8, as the file calls take it
  };
  // Read only, shared by the copies of a callback that keeps its texts.
  std::shared_ptr<const Kept> kept;
  const std::string* url_;
  const std::wstring* lentPath = nullptr;  // null: kept->path

  bool hasPath() const { return lentPath != nullptr ? !lentPath->empty() : !kept->path.empty(); }
  int openPath(int flags, int permission) const;
  bool recordOpen(int descriptor);
  bool seekTo(uint64_t offset);
  void pace(uint64_t blockStart);
};

}  // namespace Quorlen
