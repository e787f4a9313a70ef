#include "flat/FilePathListing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/File.h"
#include "util/Text.h"

namespace Quorlen {

namespace fs = std::filesystem;

namespace {

// The regular files below `folder`, in the order of the walk.
std::vector<std::wstring> walkFolder(const std::wstring& folder) {
  std::vector<std::wstring> found;
  std::error_code error;
  fs::recursive_directory_iterator walk(fs::path(toUtf8(folder)), fs::directory_options::none,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code statusError;
    // The status follows links: a link to a file counts, a link to a folder is not entered.
    if (fs::is_regular_file(walk->status(statusError)))
      found.push_back(fromUtf8(walk->path().native()));
  }
  return found;
}

}  // namespace

std::vector<std::wstring> expandFilePaths(const std::vector<std::wstring>& paths) {
  std::vector<std::wstring> out;
  for (const std::wstring& path : paths) {
    std::error_code error;
    if (fs::is_directory(fs::status(fs::path(toUtf8(path)), error))) {
      std::vector<std::wstring> files = walkFolder(path);
      std::sort(files.begin(), files.end());
      out.insert(out.end(), files.begin(), files.end());
    } else {
      out.push_back(path);
    }
  }
  return out;
}

FilePathList* makeFilePathList(const std::vector<std::wstring>& paths) {
  const std::vector<std::wstring> files = expandFilePaths(paths);
  auto* list = new FilePathList{0, nullptr};
  if (files.empty()) return list;
  list->entries = new KeyFileInfoView[files.size()];
  for (const std::wstring& file : files) {
    const uint64_t size = File::size(file);
    struct stat st;
    if (size == UINT64_MAX || ::stat(toUtf8(file).c_str(), &st) != 0) continue;
    auto* text = new wchar_t[file.size() + 1];
    std::wmemcpy(text, file.c_str(), file.size() + 1);
    // The low 32 bits of the time.
    list->entries[list->count++] =
        KeyFileInfoView{text, size, static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtime))};
  }
  return list;
}

void freeFilePathList(FilePathList* list) {
  if (!list) return;
  for (uint32_t i = 0; i < list->count; ++i) delete[] list->entries[i].path;
  delete[] list->entries;
  delete list;
}

}  // namespace Quorlen
