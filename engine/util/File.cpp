#include "util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

#include "util/Text.h"

namespace fs = std::filesystem;

namespace Quorlen {

namespace {

void printFailure(const char* prefix, const std::error_code& error) {
  std::cerr << prefix << error.value() << ", " << error.message() << std::endl;
}

void printErrno(const char* prefix) {
  printFailure(prefix, std::error_code(errno, std::generic_category()));
}

fs::path toPath(const std::wstring& path) { return fs::path(toUtf8(path)); }

void moveFile(const std::wstring& from, const std::wstring& to, std::error_code& result) {
  const fs::path source = toPath(from), target = toPath(to);
  fs::rename(source, target, result);
  if (result.value() != EXDEV) return;
  // Another volume: copy, then remove the source.
  result.clear();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, result);
  if (!result) fs::remove(source, result);
}

}  // namespace

uint64_t File::availableSpace(const std::wstring& folder) {
  std::error_code error;
  const fs::space_info info = fs::space(toPath(folder), error);
  if (error) {
    printFailure("File::availableSpace failed: ", error);
    return 0;
  }
  return info.available;
}

bool File::createDirectories(const std::wstring& path) {
  std::error_code error;
  const bool created = fs::create_directories(toPath(path), error);
  if (error) {
    printFailure("File::createDirectories failed: ", error);
    return false;
  }
  return created;
}

bool File::createEmpty(const std::wstring& path) {
  std::ofstream stream(toPath(path), std::ios::out | std::ios::trunc | std::ios::binary);
  return stream.is_open();
}

bool File::exists(const std::wstring& path) {
  std::error_code error;
  const fs::file_status status = fs::status(toPath(path), error);
  // An unreadable status reports file_type::none.
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

int64_t File::lastWriteTime(const std::wstring& path) {
  struct stat st;
  if (::stat(toUtf8(path).c_str(), &st) != 0) {
    printErrno("File::lastWriteTime failed: ");
    return -1;
  }
  return static_cast<int64_t>(st.st_mtime);
}

void File::lastWriteTime(const std::wstring& path, int64_t time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // leave the access time alone
  times[1].tv_sec = static_cast<time_t>(time);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, toUtf8(path).c_str(), times, 0) != 0)
    printErrno("File::lastWriteTime failed: ");
}

void File::rename(const std::wstring& from, const std::wstring& to) {
  std::error_code error;
  moveFile(from, to, error);
  if (error) printFailure("File::rename failed: ", error);
}

void File::tryRename(const std::wstring& from, const std::wstring& to, std::error_code& result) {
  result.clear();
  moveFile(from, to, result);
}

uint64_t File::size(const std::wstring& path) {
  std::error_code error;
  const uintmax_t n = fs::file_size(toPath(path), error);
  if (error) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(n);
}

int File::open(const std::wstring& path, int flags, int permission) {
  return openUtf8(toUtf8(path), flags, permission);
}

int File::openUtf8(const std::string& path, int flags, int permission) {
  return ::open(path.c_str(), flags | O_CLOEXEC, permission);
}

int File::read(int fd, void* buffer, unsigned size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int File::write(int fd, const void* data, unsigned size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int64_t File::seek(int fd, int64_t offset, int origin) {
  return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), origin));
}

int File::close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

}  // namespace Quorlen
