// Receives the files of a key into a folder of this device. The key lookup
// ("key/search/<key>") names the relay server and the mode; when it resumes,
// the task first asks for the file list ("query"), finds what it already
// holds, and reports those sizes with its "transfer" step.
//
// Every file is received into a temporary file beside its target (the
// target's name followed by ".tundrel", or the MD5 of the full path when that
// name would be too long), created at the file's start and renamed to the
// target at its end, with the sender's time. An interrupted file keeps its
// temporary file, and a later run of the same key continues from its size:
// the temporary file is marked with the key and the file's size and time,
// and a leftover without this transfer's mark begins again from nothing.
// Once a file is received whole, nothing creates or writes its temporary file
// again.
//
// Every file has a target of its own: a name that another file of the same
// transfer already took gets a free name, or, with renaming off, is refused.
//
// File names come from the network. A name that is not a plain relative path
// (absolute, with a "." or ".." or empty element, a backslash or a NUL, a
// character without a UTF-8 form), or that would reach through a symbolic
// link below the receiving folder, is refused: the file is excluded without
// a target, logged, and nothing is created, truncated or renamed for it.
// When the user asked for a refused file, the run reports it and does not
// succeed: an ERROR per refused file (the FileState as its param) with
// ERROR_FILE_WRONG_PROTOCOL for a name that breaks these rules, or
// ERROR_FILE_NO_DOWNLOAD_PATH for a plain name that has no safe place in the
// folder (a link on its way, a target that another file of the transfer
// holds, an element longer than the file system takes); the relay server
// hears "fail", not "complete". A file whose final rename fails keeps its
// data in its temporary file and is reported the same way, with
// ERROR_FILE_NO_DOWNLOAD_PATH.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/regex.hpp>

#include "transfer/TransferTask.h"

namespace Quorlen {

class DownloadTask : public TransferTask {
 public:
  using Option = DownloadTaskOption;

  enum DownloadDetailedState {
    ERROR_NO_EXIST_KEY = (ERROR << 8) | 20,           // 532
    ERROR_FILE_NO_DOWNLOAD_PATH = (ERROR << 8) | 21,  // 533
    ERROR_FILE_NO_DISK_SPACE = (ERROR << 8) | 22,     // 534
    ERROR_LINK_SHARING_KEY = (ERROR << 8) | 24,       // 536
  };
  enum DownloadValue {
    VALUE_TERMS_URL = 4096,  // std::string
  };

  // Receives the files named in `selectedNames` and those whose whole name
  // matches `namePattern`; every file when both are empty.
  DownloadTask(const std::wstring& key, const std::vector<std::wstring>& selectedNames,
               const std::wstring& namePattern);
  // For a download with a channel of its own (owned by the derived class),
  // into `downloadPath`, with no selection.
  DownloadTask(TransferInfo* mainChannel, const std::wstring& key,
               const std::wstring& downloadPath);
  ~DownloadTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 3 */ void setOption(BaseTask::Option& option) override;
  /* 18 */ const char* getTaskName() override { return "recv"; }

 protected:
  /* 13 */ int performRequest() override;
  /* 20 */ int requestKey() override;
  /* 21 */ std::string requestMode(TransferInfo* channel, const char* step) override;
  /* 23 */ bool runHybrid(TransferInfo* relay, TransferInfo* direct) override;
  /* 24 */ std::string getModeRequestUrl() override;
  /* 25 */ bool transferFile(Transfer* transport, const std::string& url, FileState* file,
                             uint64_t start) override;
  /* 26 */ void onFileStart(FileState* file) override;
  /* 27 */ void onFileComplete(FileState* file) override;

  // The folder that receives the files.
  const std::wstring& receivingFolder() const;
  bool ensureDownloadFolder();
  bool hasFreeSpace();
  bool isSkipped(const std::wstring& name);
  // A free name for the file below the folder, with the characters that other
  // systems refuse in names replaced.
  std::wstring makeUniqueName(const std::wstring& folder, FileState* file);
  // Gives every file that has no target yet its target and temporary names.
  void prepareFiles();

  std::wstring downloadPath;
  bool renameOnConflict = true;
  bool resume = true;
  std::wstring defaultDownloadPath = L"/tmp";
  bool keepFileTime = true;
  std::string termsUrl;
  std::vector<std::wstring> selectedNames;
  std::wstring namePattern;

 private:
  // 0 when the name may be received below the folder; else the code of the
  // ERROR that says why not (see above).
  int refusalOf(const std::wstring& folder, const std::wstring& name);
  // Under fileMutex.
  bool isCompleted(FileState* file);
  // The mark of the file's temporary file.
  std::string originOf(const FileState& file) const;
  // The target followed by ".tundrel", or the MD5 name of the target in its
  // folder when that would be longer than the file system takes.
  std::wstring temporaryPathOf(const std::wstring& target) const;
  // The path exists, or another file of this transfer receives into it, into
  // its temporary file or below it, or would use it as its own temporary file.
  bool isTaken(const std::wstring& target) const;
  // Claims a prepared file's target and temporary file, and the folders that
  // its target lies in: the texts of the file's own fields, which stay as
  // they are while prepareFiles runs.
  void claim(const std::wstring& target, const std::wstring& tempPath);
  // A folder that the target lies in is another file's target or temporary file.
  bool liesInClaimedFile(const std::wstring& target) const;

  // The targets and temporary files of the prepared files, and the folders of
  // their targets, as views of the files' paths (no copy of a path);
  // prepareFiles only, under fileMutex.
  std::unordered_set<std::wstring_view> claimedPaths;
  std::unordered_set<std::wstring_view> claimedFolders;
  // The longest name element in bytes that the receiving folder takes;
  // prepareFiles only, under fileMutex.
  size_t nameLimit = 255;

  // Made from namePattern at its first use; null when the pattern is empty or
  // not a valid expression (it then selects nothing).
  std::unique_ptr<boost::wregex> pattern;
  bool patternCompiled = false;
};

}  // namespace Quorlen
