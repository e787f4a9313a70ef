#include "transfer/DownloadTask.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include "transfer/FileCallback.h"
#include "transfer/TransferNames.h"
#include "util/File.h"
#include "util/Hooks.h"
#include "util/Json.h"
#include "util/Md5.h"
#include "util/Text.h"
#include "util/UrlEncode.h"

namespace fs = std::filesystem;

namespace Quorlen {

namespace {

const wchar_t kTempSuffix[] = L".tundrel";

// The file callback of one copy of a writer, made at its first block. A copy
// of the writer starts without one and makes its own: each copy has its own
// descriptor, position and throttle window, as the copies of a file callback do.
struct LateCallback {
  LateCallback() = default;
  LateCallback(const LateCallback&) {}
  LateCallback& operator=(const LateCallback&) = delete;
  std::unique_ptr<FileCallback> made;
};
constexpr size_t kMaxNameBytes = 255;

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
}

size_t narrowLength(const std::wstring& text) { return toUtf8(text).size(); }

// The folder part of a path ("/" for a file at the root); empty when it has none.
std::wstring_view folderViewOf(std::wstring_view path) {
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring_view::npos) return std::wstring_view();
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::wstring folderOf(const std::wstring& path) { return std::wstring(folderViewOf(path)); }

// The last element of a path.
std::wstring lastElementOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A refused name in a log line, its control characters shown as "?" so that
// it cannot break the line.
std::string printableName(const std::wstring& name) {
  std::string text = toUtf8(name);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

void logRefused(const std::wstring& name) {
  printDebugFormat(boost::format("refused file name: %1%\n") % printableName(name));
}

bool isSymlink(const std::wstring& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(fs::path(toUtf8(path)), error));
}

// A temporary file carries the transfer it belongs to in an extended
// attribute: it survives a kill, costs nothing on the wire, and stays with
// the file when it is renamed. A file system that refuses the attribute makes
// every leftover start again, which is safe.
const char kOriginAttribute[] = "user.quorlen.origin";

std::string originText(const std::wstring& key, uint64_t size, uint32_t time) {
  return (boost::format("%1%\n%2%\n%3%") % toUtf8(key) % size % time).str();
}

void markOrigin(const std::wstring& path, const std::string& origin) {
  ::lsetxattr(toUtf8(path).c_str(), kOriginAttribute, origin.data(), origin.size(), 0);
}

bool hasOrigin(const std::wstring& path, const std::string& origin) {
  std::string value(origin.size() + 1, '\0');
  const ssize_t n = ::lgetxattr(toUtf8(path).c_str(), kOriginAttribute, &value[0], value.size());
  return n >= 0 && value.compare(0, static_cast<size_t>(n), origin) == 0 &&
         static_cast<size_t>(n) == origin.size();
}

void clearOrigin(const std::wstring& path) {
  ::lremovexattr(toUtf8(path).c_str(), kOriginAttribute);
}

// The longest name element, in bytes, that the file system of the folder
// takes; 255 when it does not say.
size_t nameLimitOf(const std::wstring& folder) {
  const long limit = ::pathconf(toUtf8(folder).c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : kMaxNameBytes;
}

}  // namespace

DownloadTask::DownloadTask(const std::wstring& key, const std::vector<std::wstring>& selectedNames,
                           const std::wstring& namePattern)
    : selectedNames(selectedNames), namePattern(namePattern) {
  this->key = key;
}

DownloadTask::DownloadTask(TransferInfo* mainChannel, const std::wstring& key,
                           const std::wstring& downloadPath)
    : TransferTask(mainChannel), downloadPath(downloadPath) {
  this->key = key;
}

DownloadTask::~DownloadTask() { stopThreads(); }

const char* DownloadTask::getDetailedStateName(int code) {
  switch (code) {
    case ERROR_NO_EXIST_KEY: return "ERROR_NO_EXIST_KEY";
    case ERROR_FILE_NO_DOWNLOAD_PATH: return "ERROR_FILE_NO_DOWNLOAD_PATH";
    case ERROR_FILE_NO_DISK_SPACE: return "ERROR_FILE_NO_DISK_SPACE";
    case ERROR_LINK_SHARING_KEY: return "ERROR_LINK_SHARING_KEY";
    default: return TransferTask::getDetailedStateName(code);
  }
}

std::any DownloadTask::getValue(int key) {
  if (key == VALUE_TERMS_URL) return termsUrl;
  return TransferTask::getValue(key);
}

const void* DownloadTask::getValuePointer(int key) {
  if (key == VALUE_TERMS_URL) return &termsUrl;
  return TransferTask::getValuePointer(key);
}

void DownloadTask::setOption(BaseTask::Option& option) {
  TransferTask::setOption(option);
  if (Option* own = optionAs<Option>(option)) {
    defaultDownloadPath = own->getDownloadPath();
    keepFileTime = own->isKeepFileTime();
    renameOnConflict = own->isRenameOnConflict();
    resume = own->isResume();
  }
}

const std::wstring& DownloadTask::receivingFolder() const {
  return downloadPath.empty() ? defaultDownloadPath : downloadPath;
}

int DownloadTask::performRequest() {
  if (!ensureDownloadFolder()) {
    postEvent(ERROR, ERROR_FILE_NO_DOWNLOAD_PATH, nullptr);
    return 0;
  }
  const int result = TransferTask::performRequest();
  if (result == 0 && !hasFreeSpace()) postEvent(ERROR, ERROR_FILE_NO_DISK_SPACE, nullptr);
  return result;
}

bool DownloadTask::ensureDownloadFolder() {
  const std::wstring& folder = receivingFolder();
  if (folder.empty()) return false;
  return File::exists(folder) || File::createDirectories(folder);
}

bool DownloadTask::hasFreeSpace() { return File::availableSpace(receivingFolder()) != 0; }

int DownloadTask::requestKey() {
  postEvent(PREPARING, PREPARING_REQUEST_KEY, nullptr);
  // A space must reach the path as %20, not as the form encoding's "+".
  const std::string encoded = boost::algorithm::replace_all_copy(urlEncodeWide(key), "+", "%20");
  Json::Value reply;
  const int result = request(makeApiUrl("key/search", encoded), reply);
  if (result == 200 && jsonGetBool(reply, "is_link_sharing", false)) {
    {
      const auto values = lockValues();
      termsUrl = jsonGetString(reply, "terms_url", "");
    }
    postEvent(ERROR, ERROR_LINK_SHARING_KEY, nullptr);
    return 0;
  }
  if (result == 200) {
    {
      // The host may read the key, the peer and the expiry while the task runs.
      const auto values = lockValues();
      key = jsonGetWString(reply, "key", L"");
      server = jsonGetString(reply, "server", "");
      const std::string word = jsonGetString(reply, "mode", "");
      for (Mode m : {MODE_DIRECT, MODE_UPLOAD, MODE_HYBRID})
        if (word == modeKeyWord(m)) mode = m;
      expiresTime = jsonGetInt(reply, "expires_time", 0);
      deviceId = jsonGetString(reply, "device_id", "");
    }
    postEvent(PREPARING, PREPARING_UPDATED_KEY, &key);
    return 200;
  }
  if (result == 404) postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
  return result;
}

std::string DownloadTask::requestMode(TransferInfo* channel, const char* step) {
  std::string state;
  bool noFiles;
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    noFiles = files.empty();
  }
  if (std::string(step) == TransferInfo::STATE_TRANSFER && resume && noFiles) {
    // Ask for the list first, so that the "transfer" step reports what is here already.
    state = TransferTask::requestMode(channel, TransferInfo::STATE_QUERY);
    if (state == TransferInfo::STATE_QUERY) {
      prepareFiles();
      state = TransferTask::requestMode(channel, TransferInfo::STATE_TRANSFER);
    }
  } else {
    state = TransferTask::requestMode(channel, step);
  }
  if (!channel->direct && state == TransferInfo::STATE_WRONG_KEY)
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
  prepareFiles();
  return state;
}

bool DownloadTask::runHybrid(TransferInfo* relay, TransferInfo* direct) {
  // The direct road first, the relay road after it; files refused here would
  // not arrive by the relay road either.
  const bool ok = transferOn(direct);
  if (ok || isCanceled() || (hasRefusedFiles() && isAllFilesDone())) return ok;
  return transferOn(relay);
}

std::string DownloadTask::getModeRequestUrl() { return server + "recv"; }

bool DownloadTask::isCompleted(FileState* file) {
  std::lock_guard<std::mutex> lock(fileMutex);
  return file->completed;
}

std::string DownloadTask::originOf(const FileState& file) const {
  return originText(key, file.size, file.time);
}

bool DownloadTask::transferFile(Transfer* transport, const std::string& url, FileState* file,
                                uint64_t start) {
  if (file->excluded || isCompleted(file)) {
    // From the file's end: nothing moves and nothing is written. A file
    // received whole is under its own name already.
    return transport->downloadFile(url, file->size, std::wstring(), file->size);
  }
  if (file->tempPath.empty()) return false;
  // A request that reaches the file after it was received whole (a peer that
  // sends it again) takes the bytes and creates or writes nothing.
  // The channel's list and the file's record outlive the pass and stay as
  // they are while it runs: each queued job lends their texts, and makes its
  // file callback only at its first block, so that a job that waits holds
  // no more than these pointers.
  Transfer::Writer writer = [this, file, url = &url, transport,
                             toTemporary = LateCallback()](const char* data, uint64_t offset,
                                                           unsigned size) mutable {
    if (isCompleted(file)) return static_cast<int>(size);
    if (!toTemporary.made) toTemporary.made.reset(new FileCallback(url, &file->tempPath, transport));
    return toTemporary.made->write(data, offset, size);
  };
  return transport->download(url, file->size, writer, start);
}

void DownloadTask::onFileStart(FileState* file) {
  if (file->excluded || isCompleted(file)) return;
  const std::wstring folder = folderOf(file->tempPath);
  if (!folder.empty() && !File::exists(folder)) File::createDirectories(folder);
  if (!File::exists(file->tempPath)) {
    File::createEmpty(file->tempPath);
    markOrigin(file->tempPath, originOf(*file));
  }
}

void DownloadTask::onFileComplete(FileState* file) {
  if (file->excluded || !File::exists(file->tempPath) || !file->isDone()) return;
  std::error_code error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    File::tryRename(file->tempPath, file->fullPath, error);
    if (error != std::errc::permission_denied) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (error) {
    // The data stays in the temporary file; the file has not arrived.
    printDebugFormat(boost::format("the received file keeps its temporary name: %1%\n") %
                     printableName(file->name));
    std::lock_guard<std::mutex> lock(fileMutex);
    refusedFiles.emplace_back(file, ERROR_FILE_NO_DOWNLOAD_PATH);
    return;
  }
  clearOrigin(file->fullPath);
  const int32_t senderTime = static_cast<int32_t>(file->time);
  const int64_t time = keepFileTime && senderTime > 0
                           ? senderTime
                           : std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  File::lastWriteTime(file->fullPath, time);
}

bool DownloadTask::isSkipped(const std::wstring& name) {
  if (selectedNames.empty() && namePattern.empty()) return false;
  for (const std::wstring& selected : selectedNames)
    if (name == selected) return false;
  if (!namePattern.empty()) {
    if (!patternCompiled) {
      patternCompiled = true;
      try {
        pattern = std::make_unique<boost::wregex>(namePattern);
      } catch (const boost::regex_error& e) {
        printDebugFormat(boost::format("invalid name pattern, it selects nothing: %1%\n") %
                         e.what());
      }
    }
    try {
      if (pattern && boost::regex_match(name, *pattern)) return false;
    } catch (const std::runtime_error&) {
      // An expression too complex for this name selects it not.
    }
  }
  return true;
}

std::wstring DownloadTask::makeUniqueName(const std::wstring& folder, FileState* file) {
  std::wstring name = file->name;
  for (wchar_t& c : name) {
    if (std::wstring(L"\\:*?\"<>|").find(c) != std::wstring::npos) c = L'_';
    if (c == L'\t') c = L' ';
  }
  if (!isTaken(joinPath(folder, name))) return name;

  const NameParts parts = splitName(name);
  const std::wstring parent = parts.folder.empty() ? L"" : parts.folder + L"/";
  std::wstring candidate;
  for (int i = 1; i <= 99; ++i) {
    std::wstring stem = parts.stem;
    candidate = parent + (boost::wformat(L"%1%(%2%)%3%") % stem % i % parts.extension).str();
    const size_t length = narrowLength(candidate);
    if (length > kMaxNameBytes) {
      const size_t excess = length - kMaxNameBytes;
      stem = stem.substr(0, stem.size() > excess ? stem.size() - excess : 0);
      candidate = parent + (boost::wformat(L"%1%(%2%)%3%") % stem % i % parts.extension).str();
    }
    if (!isTaken(joinPath(folder, candidate))) return candidate;
  }
  return candidate;
}

int DownloadTask::refusalOf(const std::wstring& folder, const std::wstring& name) {
  if (!isSafeRelativeName(name)) return ERROR_FILE_WRONG_PROTOCOL;
  // A link below the receiving folder could lead anywhere: every element
  // that exists already must be a real folder or file. An element longer
  // than the file system takes could be stored only under its temporary
  // name, if at all.
  for (size_t begin = 0, end = 0;; begin = ++end) {
    end = name.find(L'/', end);
    if (narrowLength(name.substr(begin, end - begin)) > nameLimit)
      return ERROR_FILE_NO_DOWNLOAD_PATH;
    if (isSymlink(joinPath(folder, name.substr(0, end)))) return ERROR_FILE_NO_DOWNLOAD_PATH;
    if (end == std::wstring::npos) return 0;
  }
}

std::wstring DownloadTask::temporaryPathOf(const std::wstring& target) const {
  if (narrowLength(lastElementOf(target)) + narrowLength(kTempSuffix) > nameLimit)
    return joinPath(folderOf(target), fromUtf8(md5HexWide(target)) + kTempSuffix);
  return target + kTempSuffix;
}

bool DownloadTask::isTaken(const std::wstring& target) const {
  return File::exists(target) || claimedPaths.count(target) > 0 ||
         claimedFolders.count(target) > 0 || claimedPaths.count(temporaryPathOf(target)) > 0;
}

void DownloadTask::claim(const std::wstring& target, const std::wstring& tempPath) {
  if (!target.empty()) claimedPaths.insert(target);
  if (!tempPath.empty()) claimedPaths.insert(tempPath);
  for (std::wstring_view folder = folderViewOf(target); !folder.empty() && folder != L"/";
       folder = folderViewOf(folder))
    claimedFolders.insert(folder);
}

bool DownloadTask::liesInClaimedFile(const std::wstring& target) const {
  for (std::wstring_view folder = folderViewOf(target); !folder.empty() && folder != L"/";
       folder = folderViewOf(folder))
    if (claimedPaths.count(folder) > 0) return true;
  return false;
}

void DownloadTask::prepareFiles() {
  std::lock_guard<std::mutex> lock(fileMutex);
  // Once every file has its target (or none to have), each later step would
  // only claim the same paths again.
  if (std::all_of(files.begin(), files.end(),
                  [](const FileState* file) { return !file->fullPath.empty() || file->excluded; }))
    return;
  const std::wstring folder = receivingFolder();
  nameLimit = nameLimitOf(folder);
  claimedPaths.clear();
  claimedFolders.clear();
  for (const FileState* file : files)
    if (!file->excluded) claim(file->fullPath, file->tempPath);
  for (size_t position = 0; position < files.size(); ++position) {
    FileState* file = files[position];
    // A refused file stays excluded without a target.
    if (!file->fullPath.empty() || file->excluded) continue;
    const bool skipped = isSkipped(file->name);
    // Excluded without a target; a file that the user asked for counts as
    // refused, so that the run does not end as if it had arrived.
    const auto refuse = [&](int code) {
      logRefused(file->name);
      file->excluded = true;
      if (!skipped) refusedFiles.emplace_back(file, code);
    };
    if (const int code = refusalOf(folder, file->name)) {
      refuse(code);
      continue;
    }
    std::wstring target = joinPath(folder, file->name);
    const bool match = resume && File::exists(target) && File::size(target) == file->size;
    if (skipped) file->excluded = true;
    if (!match && renameOnConflict) {
      const std::wstring name = makeUniqueName(folder, file);
      if (const int code = refusalOf(folder, name)) {
        refuse(code);
        continue;
      }
      renameFile(position, name);
      target = joinPath(folder, file->name);
    }
    const std::wstring tempPath = temporaryPathOf(target);
    // Only a file system with very short names refuses even the MD5 name.
    if (narrowLength(lastElementOf(tempPath)) > nameLimit) {
      refuse(ERROR_FILE_NO_DOWNLOAD_PATH);
      continue;
    }
    file->fullPath = target;
    file->tempPath = tempPath;
    // A file that is not received claims nothing and touches nothing.
    if (skipped) continue;
    // Two files of one transfer must never share a target or a temporary
    // file, nor may one's target be another's temporary file ("x" and
    // "x.tundrel"): one would overwrite the other. Nor may one lie in a folder
    // that is another's file ("a" and "a/b"): one of them could not arrive.
    if (isSymlink(tempPath) || claimedPaths.count(target) || claimedPaths.count(tempPath) ||
        claimedFolders.count(target) || claimedFolders.count(tempPath) ||
        liesInClaimedFile(target)) {
      file->fullPath.clear();
      file->tempPath.clear();
      refuse(ERROR_FILE_NO_DOWNLOAD_PATH);
      continue;
    }
    claim(file->fullPath, file->tempPath);
    const std::string origin = originOf(*file);
    if (match) {
      // A complete file becomes the temporary file: the mode step reports its
      // whole size, and the file's end renames it back.
      File::rename(file->fullPath, file->tempPath);
      markOrigin(file->tempPath, origin);
    } else if (File::exists(tempPath) &&
               !(hasOrigin(tempPath, origin) && File::size(tempPath) <= file->size)) {
      // Only this transfer's own leftover is resumed; another's (or one
      // without a mark) begins again from nothing.
      File::createEmpty(tempPath);
      markOrigin(tempPath, origin);
    }
  }
  // Views of the files' paths: not kept for the whole transfer, nor their buckets.
  std::unordered_set<std::wstring_view>().swap(claimedPaths);
  std::unordered_set<std::wstring_view>().swap(claimedFolders);
}

}  // namespace Quorlen
