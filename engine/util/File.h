// The only way in which transfers touch the file system. Nothing here throws:
// a helper that fails reports through its result, or prints one line such as
// "File::rename failed: 2, No such file or directory" to standard error and
// returns a neutral value. Paths are wide texts; the calls take their UTF-8 form.
//
// Descriptors opened here allow other readers and writers of the same file,
// and are closed on exec so that child processes never inherit them.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace Quorlen {

class File {
 public:
  // Bytes available to the caller on the folder's volume; 0 on failure.
  static uint64_t availableSpace(const std::wstring& folder);
  // True when something was created, false when the folder already existed.
  static bool createDirectories(const std::wstring& path);
  // Creates the file or truncates it to zero length.
  static bool createEmpty(const std::wstring& path);
  static bool exists(const std::wstring& path);
  // Modification time in seconds since 1970; -1 on failure.
  static int64_t lastWriteTime(const std::wstring& path);
  static void lastWriteTime(const std::wstring& path, int64_t time);
  // Replaces an existing target; moves across volumes by copying.
  static void rename(const std::wstring& from, const std::wstring& to);
  static void tryRename(const std::wstring& from, const std::wstring& to, std::error_code& result);
  // Size of a regular file; UINT64_MAX for a folder or a missing file.
  static uint64_t size(const std::wstring& path);

  static int open(const std::wstring& path, int flags, int permission);
  // The same for a path already in its UTF-8 form.
  static int openUtf8(const std::string& path, int flags, int permission);
  static int read(int fd, void* buffer, unsigned size);
  static int write(int fd, const void* data, unsigned size);
  static int64_t seek(int fd, int64_t offset, int origin);
  static int close(int fd);
};

}  // namespace Quorlen
