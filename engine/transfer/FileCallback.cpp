#include "transfer/FileCallback.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "util/File.h"

namespace Quorlen {

namespace {
constexpr int kThrottleSteps = 100;
constexpr std::chrono::milliseconds kThrottleStep{100};
}  // namespace

FileCallback::FileCallback(const std::string& url, const std::wstring& path, Transfer* owner)
    : url(url), path(path), owner(owner) {}

Transfer::Writer FileCallback::asWriter() const {
  return [callback = *this](const char* data, uint64_t offset, unsigned size) mutable {
    return callback.write(data, offset, size);
  };
}

Transfer::Reader FileCallback::asReader() const {
  return [callback = *this](char* buffer, uint64_t offset, unsigned size) mutable {
    return callback.read(buffer, offset, size);
  };
}

bool FileCallback::recordOpen(int descriptor) {
  if (descriptor < 0) return false;
  fd = descriptor;
  position = 0;
  std::lock_guard<std::mutex> lock(owner->openFilesMutex);
  owner->openFiles[url] = fd;
  return true;
}

bool FileCallback::seekTo(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t reached = File::seek(fd, static_cast<int64_t>(offset), SEEK_SET);
  if (reached < 0) return false;
  position = static_cast<uint64_t>(reached);
  return true;
}

int FileCallback::write(const char* data, uint64_t offset, unsigned size) {
  if (path.empty()) {
    position = offset + size;
    throttle(offset);
    return static_cast<int>(size);
  }
  if (fd == -1) {
    const int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
    if (!recordOpen(File::open(path, flags, 0600))) return -1;
  }
  if (offset != position && !seekTo(offset)) return -1;
  const int n = File::write(fd, data, size);
  if (n > 0) position += static_cast<uint64_t>(n);
  throttle(offset);
  return n;
}

int FileCallback::read(char* buffer, uint64_t offset, unsigned size) {
  if (fd == -1) {
    if (path.empty() || !recordOpen(File::open(path, O_RDONLY, 0))) return -1;
  }
  if (offset != position && !seekTo(offset)) return -1;
  const int n = File::read(fd, buffer, size);
  if (n > 0) position += static_cast<uint64_t>(n);
  throttle(offset);
  return n;
}

// Holds the average rate since throttling began at or below the limit, in
// steps of at most 100 ms and for at most 10 s per block. The window counts
// its first block (which itself passes at once), and the rate is measured in
// microseconds: a window that left out its first block, or a clock of whole
// milliseconds, let transfers of large blocks run well above the limit.
void FileCallback::throttle(uint64_t blockStart) {
  const uint64_t limit = owner->speedLimit.load();
  if (limit == 0) {
    windowBegun = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A seek back (a retried request) begins the window again; measured from
  // the old start the rate would look endless and every block would wait its
  // full 10 s.
  if (!windowBegun || blockStart < windowStartPosition) {
    windowBegun = true;
    windowStartTime = now;
    windowStartPosition = blockStart;
    return;
  }
  const uint64_t moved = position - windowStartPosition;
  for (int step = 0; step < kThrottleSteps && !owner->canceled.load(); ++step) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - windowStartTime)
                             .count();
    // The time at which the bytes moved so far are within the limit.
    const auto due = static_cast<int64_t>(static_cast<long double>(moved) * 1e6L /
                                          static_cast<long double>(limit));
    if (elapsed >= due) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::microseconds>(kThrottleStep, std::chrono::microseconds(due - elapsed)));
  }
}

}  // namespace Quorlen
