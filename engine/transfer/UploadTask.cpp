#include "transfer/UploadTask.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/format.hpp>

#include "task/PictureTransfer.h"
#include "transfer/FileCallback.h"
#include "transfer/Throttle.h"
#include "transfer/TransferNames.h"
#include "util/File.h"
#include "util/Hooks.h"
#include "util/Json.h"
#include "util/Text.h"
#include "util/UrlEncode.h"

namespace fs = std::filesystem;

namespace Quorlen {

namespace {

// The race: how long the direct road may go without a transport once the
// relay road has succeeded, and the longest wait of one pass of its loop.
constexpr std::chrono::microseconds kDirectGrace{3001000};
constexpr std::chrono::milliseconds kHybridWait{1000};

fs::path toPath(const std::wstring& path) { return fs::path(toUtf8(path)); }
std::wstring toWide(const fs::path& path) { return fromUtf8(path.string()); }

// How many leading characters of a walked path the names of a given folder
// leave out, so that every name starts with the folder's own name.
size_t prefixLength(const std::wstring& folder) {
  fs::path root = toPath(folder).parent_path();
  // "Photos/" ends in an empty element; its parent is "Photos" itself.
  if (!folder.empty() && folder.back() == L'/') root = root.parent_path();
  // A file-system root ("/") leaves nothing.
  if (!root.empty() && !root.has_relative_path()) root.clear();
  const std::wstring rootText = toWide(root);
  if (rootText.empty()) return !folder.empty() && folder.front() == L'/' ? 1 : 0;
  return rootText.size() + 1;
}

// Every regular file below the folder (links to files followed, links to
// folders not walked), sorted. False after an error of the file system,
// whose text is then in `failure`.
bool walkFolder(const std::wstring& folder, std::vector<std::wstring>& found,
                std::string& failure) {
  std::error_code error;
  const fs::path root = toPath(folder);
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code statusError;
    if (fs::is_regular_file(it->status(statusError))) found.push_back(toWide(it->path()));
  }
  if (error) {
    failure = fs::filesystem_error("UploadTask: cannot walk", root, error).what();
    return false;
  }
  std::sort(found.begin(), found.end());
  return true;
}

}  // namespace

UploadTask::UploadTask(const std::vector<std::wstring>& paths,
                       const std::vector<UploadStreamEntry>& streamEntries, int mode,
                       const std::vector<uint8_t>& thumbnail, const std::wstring& key)
    : paths(paths), streamEntries(streamEntries), thumbnail(thumbnail) {
  this->mode = static_cast<Mode>(mode);
  this->key = key;
}

UploadTask::~UploadTask() {
  // The thumbnail's upload ends with the task, also when the run has ended
  // already: a server that never finishes its reply must not hold the join.
  canceled = true;
  stopThreads();
  if (thumbnailThread.joinable()) thumbnailThread.join();
}

const char* UploadTask::getDetailedStateName(int code) {
  switch (code) {
    case ERROR_NO_REQUEST: return "ERROR_NO_REQUEST";
    case ERROR_NO_EXIST_FILE: return "ERROR_NO_EXIST_FILE";
    default: return TransferTask::getDetailedStateName(code);
  }
}

std::any UploadTask::getValue(int key) {
  switch (key) {
    case VALUE_LINK: return link;
    case VALUE_CREATED_TIME: return createdTime;
    case VALUE_LIFETIME: return lifetime;
    default: return TransferTask::getValue(key);
  }
}

const void* UploadTask::getValuePointer(int key) {
  switch (key) {
    case VALUE_LINK: return &link;
    case VALUE_CREATED_TIME: return &createdTime;
    case VALUE_LIFETIME: return &lifetime;
    default: return TransferTask::getValuePointer(key);
  }
}

void UploadTask::setOption(BaseTask::Option& option) {
  TransferTask::setOption(option);
  if (Option* own = optionAs<Option>(option)) {
    timeout = own->getTimeout();
    secure = own->getSecure();
    region = own->getRegion();
    watch = own->isWatch();
  }
}

void UploadTask::wait() {
  // On the task's own threads wait() returns at once: the dispatcher must
  // never hold the transfer's events while the thumbnail goes out.
  if (onOwnThread()) return;
  TransferTask::wait();
  if (thumbnailThread.joinable()) thumbnailThread.join();
}

const char* UploadTask::getTaskName() {
  switch (mode) {
    case MODE_UPLOAD: return "upload";
    case MODE_HYBRID: return "hybrid";
    default: return "send";
  }
}

void UploadTask::reportAnalytics(int state, int detail) {
  if (detail == FINISHED_CANCEL) {
    // An upload cancelled before any data moved leaves no trace.
    std::lock_guard<std::mutex> lock(fileMutex);
    if (files.empty() || files.front()->sent.load() == 0) return;
  }
  TransferTask::reportAnalytics(state, detail);
}

void UploadTask::addPaths(const std::vector<std::wstring>& sources, std::vector<FileState*>& list) {
  for (const std::wstring& source : sources) {
    std::error_code error;
    if (!fs::is_directory(fs::status(toPath(source), error))) {
      auto* file = new FileState;
      file->fullPath = source;
      file->name = toWide(toPath(source).filename());
      list.push_back(file);
      continue;
    }
    const fs::path folder = toPath(source);
    // An empty folder arrives as a folder with one placeholder file.
    if (fs::is_empty(folder, error) && !error) File::createEmpty(toWide(folder / ".empty"));
    std::vector<std::wstring> found;
    std::string failure;
    if (!walkFolder(source, found, failure)) {
      // What the earlier paths gave stays; this path and the later ones add nothing.
      printDebug((failure + "\n").c_str());
      return;
    }
    const size_t prefix = prefixLength(source);
    for (const std::wstring& path : found) {
      auto* file = new FileState;
      file->fullPath = path;
      file->name = path.substr(std::min(prefix, path.size()));
      list.push_back(file);
    }
  }
}

void UploadTask::addStreamEntries(const std::vector<UploadStreamEntry>& entries,
                                  std::vector<FileState*>& list) {
  for (const UploadStreamEntry& entry : entries) {
    auto* file = new FileState;
    file->name = entry.name;
    file->fullPath = entry.path;
    file->size = entry.size;
    file->time = static_cast<uint32_t>(entry.time);
    file->reader = entry.reader;
    list.push_back(file);
  }
}

void UploadTask::makeUniqueNames(std::vector<FileState*>& list) {
  std::set<std::wstring> taken;
  for (FileState* file : list) {
    if (taken.count(file->name)) {
      const NameParts parts = splitName(file->name);
      const std::wstring folder = parts.folder.empty() ? L"" : parts.folder + L"/";
      for (int n = 1; n <= 99; ++n) {
        const std::wstring candidate =
            folder + (boost::wformat(L"%1%-%2%%3%") % parts.stem % n % parts.extension).str();
        if (!taken.count(candidate)) {
          file->name = candidate;
          break;
        }
      }
    }
    taken.insert(file->name);
  }
}

bool UploadTask::makeKeyBody(Json::Value& body) {
  body = Json::Value(Json::objectValue);
  jsonSetWString(body, "key", key);
  jsonSetString(body, "region", region);
  body["watch"] = watch;
  jsonSetCString(body, "mode", modeKeyWord(mode));
  if (timeout > 0 && mode == MODE_UPLOAD) body["timeout"] = timeout;
  if (secure > 0) body["secure"] = secure;
  std::lock_guard<std::mutex> lock(fileMutex);
  if (files.empty()) {
    body["file"] = Json::Value(Json::nullValue);
    return true;
  }
  Json::Value& list = body["file"] = Json::Value(Json::arrayValue);
  for (const FileState* file : files) {
    Json::Value entry(Json::objectValue);
    jsonSetWString(entry, "name", file->name);
    uint64_t size = file->size;
    if (!file->reader) {
      if (!File::exists(file->fullPath)) return false;
      size = File::size(file->fullPath);
    }
    jsonSetUInt64(entry, "size", size);
    list.append(entry);
  }
  return true;
}

int UploadTask::requestKey() {
  bool firstRun;
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    firstRun = files.empty();
  }
  if (firstRun) {
    // Built aside and then handed over, so that the file lock is not held
    // while folders are walked.
    std::vector<FileState*> built;
    addPaths(paths, built);
    addStreamEntries(streamEntries, built);
    makeUniqueNames(built);
    std::lock_guard<std::mutex> lock(fileMutex);
    files = std::move(built);
  }

  Json::Value body, reply;
  if (!makeKeyBody(body)) {
    postEvent(ERROR, ERROR_NO_EXIST_FILE, nullptr);
    return 0;
  }
  postEvent(PREPARING, PREPARING_REQUEST_KEY, nullptr);
  const std::string url =
      key.empty() ? makeApiUrl("key/create") : makeApiUrl("key/update", urlEncodeWide(key));
  const int result = sendRequest(url, body, reply);
  if (result != 200) return result;

  {
    // The host may read the key, the link and the times while the task runs.
    const auto values = lockValues();
    key = jsonGetWString(reply, "key", L"");
    server = jsonGetString(reply, "server", "");
    link = jsonGetString(reply, "link", "");
    expiresTime = jsonGetInt(reply, "expires_time", 0);
    createdTime = jsonGetInt(reply, "created_time", 0);
    lifetime = expiresTime - createdTime;
  }
  const std::string thumbnailUrl = jsonGetString(reply, "thumbnail_url", "");

  if (!thumbnailUrl.empty() && !thumbnail.empty()) {
    if (thumbnailThread.joinable()) thumbnailThread.join();
    // Its result does not matter; the transfer does not wait for it. A cancel
    // of the task ends it.
    // Held to the main channel's limit like the files: in the race the relay
    // road must not take more of the uplink than its limit, thumbnail included.
    TransferInfo* channel = mainChannel;
    thumbnailThread = std::thread([this, channel, url = thumbnailUrl, bytes = thumbnail] {
      Throttle throttle;
      uploadPicture(url, bytes, &canceled, [&](uint64_t blockStart, uint64_t position) {
        throttle.pace(blockStart, position, channel->speedLimit.load(), canceled);
      });
    });
  }
  postEvent(PREPARING, PREPARING_UPDATED_KEY, &key);
  return 200;
}

std::string UploadTask::requestMode(TransferInfo* channel, const char* step) {
  const std::string state = TransferTask::requestMode(channel, step);
  if (state == TransferInfo::STATE_NO_REQUEST && channel != &directChannel)
    postEvent(ERROR, ERROR_NO_REQUEST, nullptr);
  return state;
}

bool UploadTask::runHybrid(TransferInfo* relay, TransferInfo* direct) {
  using Clock = std::chrono::steady_clock;
  // What the two runs report, and the loop's wake-up when one of them ends.
  std::mutex runMutex;
  std::condition_variable runEnded;
  std::optional<bool> relayResult, directResult;  // runMutex

  // Each road on a thread of its own, both at once. The runs are joined on
  // every way out of the race, before its state goes and after the loop's
  // lock is given back (declared after joinBoth), which the runs take as they end.
  std::thread relayRun, directRun;
  struct JoinBoth {
    std::thread& a;
    std::thread& b;
    ~JoinBoth() {
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joinBoth{relayRun, directRun};
  const auto startRun = [&](TransferInfo* channel, std::optional<bool>& result) {
    return std::thread([this, channel, &result, &runMutex, &runEnded] {
      const bool ok = transferOn(channel);
      std::lock_guard<std::mutex> lock(runMutex);
      result = ok;
      runEnded.notify_all();
    });
  };
  relayRun = startRun(relay, relayResult);
  directRun = startRun(direct, directResult);

  std::optional<bool> relayOutcome, directOutcome;
  Clock::time_point relaySucceeded;
  bool result = false;
  std::unique_lock<std::mutex> lock(runMutex);
  for (;;) {
    if (isCanceled()) break;
    if (!relayOutcome && relayResult) {
      relayOutcome = relayResult;
      if (*relayOutcome) relaySucceeded = Clock::now();
    }
    const bool directHasTransport = direct->hasTransport();
    if (relayOutcome) {
      if (!directHasTransport) {
        // The direct road had its grace to get a transport and did not.
        const auto sinceRelay =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - relaySucceeded);
        if (!*relayOutcome || sinceRelay >= kDirectGrace) {
          direct->cancel();
          result = *relayOutcome;
          break;
        }
      } else if (directOutcome && !*directOutcome) {
        result = *relayOutcome;
        break;
      }
    }
    if (!directOutcome && directResult) {
      directOutcome = directResult;
      if (*directOutcome) {
        // The direct road won; the relay road is not needed any more.
        relay->cancel();
        result = true;
        break;
      }
    }
    // Up to a second, until a run ends, and never past the end of the grace.
    Clock::time_point until = Clock::now() + kHybridWait;
    if (relayOutcome && *relayOutcome && !directHasTransport)
      until = std::min(until, relaySucceeded + kDirectGrace);
    runEnded.wait_until(lock, until, [&] {
      return (!relayOutcome && relayResult) || (!directOutcome && directResult);
    });
  }
  return result;
}

std::string UploadTask::getModeRequestUrl() { return server + "send"; }

bool UploadTask::transferFile(Transfer* transport, const std::string& url, FileState* file,
                              uint64_t start) {
  Transfer::Reader reader;
  uint64_t size;
  std::wstring path;
  {
    // Read under the lock: in the race the other road steps at the same time.
    std::lock_guard<std::mutex> lock(fileMutex);
    reader = file->reader;
    size = file->size;
    path = file->fullPath;
  }
  // Host data keeps to the transport's speed limit like the files on disk.
  if (reader)
    return transport->upload(throttledReader(std::move(reader), transport), start, size, url);
  // As uploadFile, but the channel's list and the file's record outlive the
  // pass and stay as they are while it runs: each published source lends
  // their texts.
  if (!File::exists(path)) return false;
  return transport->upload(FileCallback(&url, &file->fullPath, transport).asReader(), start,
                           File::size(path), url);
}

}  // namespace Quorlen
