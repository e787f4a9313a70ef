#include "transfer/FileCallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/File.h"
#include "util/Text.h"

namespace Quorlen {

FileCallback::FileCallback(const std::string& url, const std::wstring& path, Transfer* owner)
    : owner(owner), kept(std::make_shared<const Kept>(Kept{url, toUtf8(path)})), url_(&kept->url) {}

FileCallback::FileCallback(const std::string* lentUrl, const std::wstring* lentPath,
                           Transfer* owner)
    : owner(owner), url_(lentUrl), lentPath(lentPath) {}

int FileCallback::openPath(int flags, int permission) const {
  return lentPath != nullptr ? File::open(*lentPath, flags, permission)
                             : File::openUtf8(kept->path, flags, permission);
}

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
  owner->openFiles[*url_] = fd;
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
  if (!hasPath()) {
    position = offset + size;
    pace(offset);
    return static_cast<int>(size);
  }
  if (fd == -1) {
    if (!recordOpen(openPath(O_WRONLY | O_CREAT, 0600))) return -1;
    // Emptied only when it holds something: truncating a file that is empty
    // already (the download creates its files so) makes the file system write
    // the whole new content back when the file is closed.
    struct stat status {};
    if (offset == 0 &&
        (::fstat(fd, &status) != 0 || (status.st_size > 0 && ::ftruncate(fd, 0) != 0)))
      return -1;
  }
  if (offset != position && !seekTo(offset)) return -1;
  const int n = File::write(fd, data, size);
  if (n > 0) position += static_cast<uint64_t>(n);
  pace(offset);
  return n;
}

int FileCallback::read(char* buffer, uint64_t offset, unsigned size) {
  if (fd == -1) {
    if (!hasPath() || !recordOpen(openPath(O_RDONLY, 0))) return -1;
  }
  if (offset != position && !seekTo(offset)) return -1;
  const int n = File::read(fd, buffer, size);
  if (n > 0) position += static_cast<uint64_t>(n);
  pace(offset);
  return n;
}

void FileCallback::pace(uint64_t blockStart) {
  throttle.pace(blockStart, position, owner->speedLimit.load(), owner->canceled);
}

}  // namespace Quorlen
