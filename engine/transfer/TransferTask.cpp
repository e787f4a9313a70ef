#include "transfer/TransferTask.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "env/NetworkInfo.h"
#include "transfer/HttpServer.h"
#include "transfer/MultiTransfer.h"
#include "transfer/TransferNames.h"
#include "util/File.h"
#include "util/Hooks.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace Quorlen {

namespace {

// The relay side's limit while the direct side moves data, in bytes per second.
constexpr uint64_t kRelayLimitDuringDirect = 102400;
constexpr int kMaxPasses = 100;
constexpr int kMaxStalledPasses = 5;
constexpr int kRetryPauseSeconds = 3;

// The extension of a file name's last element, without its dot, lower-cased;
// empty when there is none. ".empty" has the type "empty".
std::string fileType(const std::wstring& name) {
  const std::wstring extension = splitName(name).extension;
  return extension.empty() ? std::string() : toLowerAscii(toUtf8(extension.substr(1)));
}

// Bytes of a local file; 0 when there is none (File::size gives UINT64_MAX).
uint64_t localSize(const std::wstring& path) {
  const uint64_t size = File::size(path);
  return size == UINT64_MAX ? 0 : size;
}

}  // namespace

TransferTask::TransferTask() : mainChannel(&serverChannel) {}

TransferTask::TransferTask(TransferInfo* main) : mainChannel(main) {}

TransferTask::~TransferTask() {
  stopThreads();
  for (FileState* file : files) delete file;
  for (FileState* file : droppedFiles) delete file;
}

const char* TransferTask::modeKeyWord(Mode mode) {
  switch (mode) {
    case MODE_DIRECT: return "direct";
    case MODE_UPLOAD: return "upload";
    case MODE_HYBRID: return "hybrid";
    default: return nullptr;
  }
}

const char* TransferTask::getDetailedStateName(int code) {
  switch (code) {
    case TRANSFERRING: return "TRANSFERRING";
    case ERROR_FILE_NETWORK: return "ERROR_FILE_NETWORK";
    case ERROR_FILE_WRONG_PROTOCOL: return "ERROR_FILE_WRONG_PROTOCOL";
    case ERROR_FILE_BY_PEER: return "ERROR_FILE_BY_PEER";
    case PREPARING_REQUEST_KEY: return "PREPARING_REQUEST_KEY";
    case PREPARING_UPDATED_KEY: return "PREPARING_UPDATED_KEY";
    case PREPARING_REQUEST_MODE: return "PREPARING_REQUEST_MODE";
    case PREPARING_UPDATED_MODE: return "PREPARING_UPDATED_MODE";
    case PREPARING_UPDATED_FILE_LIST: return "PREPARING_UPDATED_FILE_LIST";
    case PREPARING_WAIT_NETWORK: return "PREPARING_WAIT_NETWORK";
    case TRANSFERRING_ACTIVE: return "TRANSFERRING_ACTIVE";
    case TRANSFERRING_PASSIVE: return "TRANSFERRING_PASSIVE";
    case TRANSFERRING_SERVER: return "TRANSFERRING_SERVER";
    case TRANSFERRING_START_NEW_FILE: return "TRANSFERRING_START_NEW_FILE";
    case TRANSFERRING_END_FILE: return "TRANSFERRING_END_FILE";
    case TRANSFERRING_RESUME: return "TRANSFERRING_RESUME";
    case TRANSFERRING_PAUSE: return "TRANSFERRING_PAUSE";
    default: return AuthBaseTask::getDetailedStateName(code);
  }
}

std::any TransferTask::getValue(int valueKey) {
  switch (valueKey) {
    case VALUE_KEY: return key;
    case VALUE_FILES: {
      std::lock_guard<std::mutex> lock(fileMutex);
      return files;
    }
    case VALUE_PEER_DEVICE_ID: {
      if (!deviceId.empty()) return deviceId;
      const std::string direct = directChannel.getPeerDeviceId();
      return direct.empty() ? mainChannel->getPeerDeviceId() : direct;
    }
    case VALUE_EXPIRES_TIME: return expiresTime;
    case VALUE_MODE: return mode;
    default: return std::any();
  }
}

const void* TransferTask::getValuePointer(int valueKey) {
  switch (valueKey) {
    case VALUE_KEY: return &key;
    case VALUE_FILES: return &files;
    case VALUE_PEER_DEVICE_ID:
      if (!deviceId.empty()) return &deviceId;
      // A copy: the channels' texts may change while a run goes on.
      peerDeviceIdValue = directChannel.getPeerDeviceId();
      if (peerDeviceIdValue.empty()) peerDeviceIdValue = mainChannel->getPeerDeviceId();
      return &peerDeviceIdValue;
    case VALUE_EXPIRES_TIME: return &expiresTime;
    case VALUE_MODE: return &mode;
    default: return nullptr;
  }
}

void TransferTask::setOption(BaseTask::Option& option) {
  AuthBaseTask::setOption(option);
  if (Option* transferOption = optionAs<Option>(option))
    parallelTransfer = transferOption->isParallelTransfer();
}

void TransferTask::start() {
  if (!isRunning()) {
    mainChannel->clearCancel();
    directChannel.clearCancel();
  }
  BaseTask::start();
}

void TransferTask::cancel() {
  BaseTask::cancel();
  mainChannel->cancel();
  directChannel.cancel();
}

void TransferTask::threadMain() {
  HttpServer::start();
  BaseTask::threadMain();
  HttpServer::stop();
}

int TransferTask::performRequest() {
  const int keyResult = requestKey();
  if (keyResult != 200) return keyResult;

  for (TransferInfo* channel : {mainChannel, &directChannel}) {
    channel->taskTime = startTime;
    channel->parallelTransfer = parallelTransfer;
  }

  const bool ok = mode == MODE_HYBRID && currentNetworkType() != "mobile"
                      ? runHybrid(mainChannel, &directChannel)
                      : transferOn(mainChannel);

  // A server's "cancel" ends the run as cancelled; a race that one side won
  // while the other was cancelled does not.
  if (directChannel.hasTransport())
    canceled = mainChannel->isCanceled() && directChannel.isCanceled();
  else
    canceled = mainChannel->isCanceled();

  std::vector<std::pair<FileState*, int>> refused;
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    refused = refusedFiles;
  }
  if (!canceled)
    for (const auto& [file, code] : refused) postEvent(ERROR, code, file);
  const int result = ok && refused.empty() ? 200 : 0;
  // Only a run that fails was failed by the peer: in a won race the relay's
  // "fail" to the lost road's "cancel" is no error.
  if (result != 200 && !canceled && mainChannel->failedByPeer)
    postEvent(ERROR, ERROR_FILE_BY_PEER, nullptr);
  return result;
}

bool TransferTask::transferOn(TransferInfo* channel) {
  std::string state = requestMode(channel, TransferInfo::STATE_TRANSFER);
  if (state != TransferInfo::STATE_TRANSFER) {
    if (channel->isCanceled()) state = requestMode(channel, TransferInfo::STATE_CANCEL);
    if (state == TransferInfo::STATE_CANCEL) channel->cancel();
    return false;
  }

  bool postList = false;
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!fileListPosted) {
      fileListPosted = true;
      postList = true;
    }
  }
  if (postList) postEvent(PREPARING, PREPARING_UPDATED_FILE_LIST, &files);

  // Only this channel's own progress counts: in the race the other road's
  // bytes say nothing about whether this one is stuck.
  uint64_t base = getTransferredBytesOn(channel);
  int stalls = 0;
  int passes = 0;
  while (!channel->isCanceled()) {
    const bool ok = runTransfer(channel);
    const char* step;
    bool givingUp = false;
    if (channel->isCanceled()) {
      step = TransferInfo::STATE_CANCEL;
    } else if (ok && isAllFilesDoneOn(channel)) {
      // Files refused here never arrive: the server must not hear that all did.
      givingUp = hasRefusedFiles();
      step = givingUp ? TransferInfo::STATE_FAIL : TransferInfo::STATE_COMPLETE;
    } else {
      step = TransferInfo::STATE_FAIL;
    }

    const bool retry = !givingUp && stalls < kMaxStalledPasses && channel->retryAllowed;
    if (retry && step == TransferInfo::STATE_FAIL) {
      step = TransferInfo::STATE_TRANSFER;
      // The channel's pause also ends at a cancel of the task, which cancels the channel.
      channel->sleepSeconds(kRetryPauseSeconds);
      // A cancel during the pause is still told to the server.
      if (channel->isCanceled()) step = TransferInfo::STATE_CANCEL;
    }

    const std::string reply = requestMode(channel, step);
    if (reply == TransferInfo::STATE_CANCEL) {
      channel->cancel();
      return false;
    }
    if (reply == TransferInfo::STATE_COMPLETE) return true;
    if (reply != TransferInfo::STATE_TRANSFER || !retry) return false;

    const uint64_t now = getTransferredBytesOn(channel);
    if (now > base) {
      base = now;
      stalls = 0;
    } else {
      ++stalls;
    }
    if (++passes >= kMaxPasses) return false;
  }
  return false;
}

std::vector<ModeFileEntry> TransferTask::makeModeFileList() {
  std::lock_guard<std::mutex> lock(fileMutex);
  fillListed();
  std::vector<ModeFileEntry> list;
  list.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FileState* file = files[i];
    ModeFileEntry entry;
    entry.name = listedNameAt(i);
    if (file->reader) {
      entry.size = file->size;
      entry.time = file->time;
    } else {
      // A download reports what it holds, which is where the server resumes it.
      const std::wstring& path =
          !file->tempPath.empty() && !file->isDone() ? file->tempPath : file->fullPath;
      if (!path.empty() && File::exists(path)) {
        entry.size = localSize(path);
        const int64_t time = File::lastWriteTime(path);
        entry.time = time < 0 ? 0 : static_cast<uint32_t>(time);
      }
      if (file->excluded) entry.size = file->size;
    }
    list.push_back(entry);
  }
  return list;
}

std::string TransferTask::requestMode(TransferInfo* channel, const char* step) {
  std::vector<ModeFileEntry> list = makeModeFileList();
  const size_t listSize = list.size();
  postEvent(PREPARING, PREPARING_REQUEST_MODE, nullptr);
  channel->authToken = currentToken;
  // Moved in: the channel lets it go once its body is written.
  const std::string state = channel->requestMode(getModeRequestUrl(), key, step, std::move(list));
  // The step's texts and lists are freed by now: the transfer's threads
  // allocate from arenas of their own.
  giveBackFreedPages(listSize + channel->files.size());
  postEvent(PREPARING, PREPARING_UPDATED_MODE, nullptr);

  const std::vector<std::wstring> leftOut = followList(channel, state);
  for (const std::wstring& name : leftOut)
    printDebugWide((boost::wformat(L"not in the file list: %1%\n") % name).str().c_str());
  return state;
}

std::vector<std::wstring> TransferTask::followList(TransferInfo* channel, const std::string& state) {
  std::vector<std::wstring> leftOut;
  std::lock_guard<std::mutex> lock(fileMutex);
  // Only a reply that lets its road go on shapes the table: one that ends
  // the road (a refusal, "fail", "cancel") must not reshape what the other
  // road of a race is about to move.
  const bool roadGoesOn =
      state == TransferInfo::STATE_TRANSFER || state == TransferInfo::STATE_QUERY;
  if (channel->files.empty())
    urlMap.assign(channel, {});
  else if (fileListFixed || !roadGoesOn)
    leftOut = matchFileList(channel);
  else
    takeFileList(channel);
  // The first road that may move data fixes the table for both: in the
  // race the other road's replies are only matched against it.
  if (state == TransferInfo::STATE_TRANSFER) fileListFixed = true;
  return leftOut;
}

void TransferTask::fillListed() {
  if (listedByReply.size() < files.size()) listedByReply.resize(files.size(), false);
}

const std::wstring& TransferTask::listedNameAt(size_t position) const {
  const auto found = listedAs.find(static_cast<uint32_t>(position));
  return found == listedAs.end() ? files[position]->name : found->second;
}

void TransferTask::renameFile(size_t position, std::wstring name) {
  fillListed();
  FileState* file = files[position];
  if (file->name == name) return;
  const auto found = listedAs.find(static_cast<uint32_t>(position));
  if (found == listedAs.end())
    listedAs.emplace(static_cast<uint32_t>(position), std::move(file->name));
  else if (found->second == name)
    listedAs.erase(found);
  file->name = std::move(name);
}

bool TransferTask::isAnchored(const FileState* file) {
  return !file->fullPath.empty() || static_cast<bool>(file->reader) || file->excluded;
}

void TransferTask::takeFileList(const TransferInfo* channel) {
  const std::vector<TransferInfo::FileInfo>& list = channel->files;
  fillListed();
  const size_t n = list.size();
  // A file that has its source or its target is the file of its name, in
  // whatever order the reply lists it: taken by position, one file's bytes
  // would go out under another's URL, or land under another's name.
  bool anyAnchored = false;
  auto byName = positionsByName(files.size(), [&](size_t i) -> const std::wstring* {
    if (!isAnchored(files[i])) return nullptr;
    anyAnchored = true;
    return &listedNameAt(i);
  });
  std::vector<FileState*> table;
  std::unordered_map<uint32_t, std::wstring> names;
  std::vector<bool> taken(files.size(), false);
  // The new position of each old one, and of each entry.
  std::vector<uint32_t> moved(files.size(), kNowhere);
  std::vector<uint32_t> leadsTo(n, kNowhere);
  table.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const TransferInfo::FileInfo& entry = list[i];
    size_t at = 0;
    FileState* file = nullptr;
    if (byName.take(entry.name, at)) {
      file = files[at];
    } else if (i < files.size() && !taken[i] && !isAnchored(files[i])) {
      // Only a file that has neither yet takes its name by position.
      at = i;
      file = files[i];
      if (listedNameAt(i) != entry.name) file->name = entry.name;
    } else if (!anyAnchored) {
      file = new FileState;
      file->name = entry.name;
      at = files.size();
    } else {
      // A name that no file of the table has: its URL leads nowhere here.
      continue;
    }
    const auto position = static_cast<uint32_t>(table.size());
    if (at < taken.size()) {
      taken[at] = true;
      moved[at] = position;
    }
    file->size = entry.size;
    file->time = static_cast<uint32_t>(entry.time);
    if (file->name != entry.name) names.emplace(position, entry.name);
    table.push_back(file);
    leadsTo[i] = position;
  }
  // Dropped FileStates stay alive with the task.
  for (size_t i = 0; i < files.size(); ++i)
    if (!taken[i]) droppedFiles.push_back(files[i]);
  files.swap(table);
  listedByReply.assign(files.size(), true);
  listedAs.swap(names);
  // What the other channel knows follows its files to their new places.
  urlMap.remap(moved);
  for (auto& [other, marks] : reached) {
    std::vector<uint64_t> kept(files.size(), 0);
    for (size_t i = 0; i < marks.size() && i < moved.size(); ++i)
      if (moved[i] != kNowhere) kept[moved[i]] = marks[i];
    marks.swap(kept);
  }
  urlMap.assign(channel, std::move(leadsTo));
}

std::vector<std::wstring> TransferTask::matchFileList(const TransferInfo* channel) {
  const std::vector<TransferInfo::FileInfo>& list = channel->files;
  fillListed();
  std::vector<std::wstring> leftOut;
  auto byName = positionsByName(files.size(), [&](size_t i) { return &listedNameAt(i); });
  std::vector<uint32_t> leadsTo(list.size(), kNowhere);
  for (size_t i = 0; i < list.size(); ++i) {
    const TransferInfo::FileInfo& entry = list[i];
    size_t at = 0;
    const bool same = byName.take(entry.name, at) &&
                      (!listedByReply[at] || files[at]->size == entry.size);
    if (same) {
      leadsTo[i] = static_cast<uint32_t>(at);
    } else {
      // Whatever the URL led to before, it is another file now.
      leftOut.push_back(entry.name);
    }
  }
  urlMap.assign(channel, std::move(leadsTo));
  return leftOut;
}

uint32_t TransferTask::UrlMap::find(const TransferInfo* channel, const std::string& url) const {
  for (const auto& [known, index] : channels)
    if (known == channel) return index.find(url, channel->files.size(), urlsOf(channel));
  return kNowhere;
}

void TransferTask::UrlMap::assign(const TransferInfo* channel, std::vector<uint32_t> positions) {
  for (auto& [known, index] : channels) {
    if (known != channel) continue;
    index.assign(channel->files.size(), urlsOf(channel), std::move(positions));
    return;
  }
  channels.emplace_back(channel, UrlPositions<>());
  channels.back().second.assign(channel->files.size(), urlsOf(channel), std::move(positions));
}

void TransferTask::UrlMap::remap(const std::vector<uint32_t>& moved) {
  for (auto& [known, index] : channels) index.remap(moved);
}

std::vector<uint64_t>* TransferTask::reachedOf(const TransferInfo* channel, bool make) {
  for (auto& [known, marks] : reached)
    if (known == channel) return &marks;
  if (!make) return nullptr;
  reached.emplace_back(channel, std::vector<uint64_t>());
  return &reached.back().second;
}

bool TransferTask::runTransfer(TransferInfo* channel) {
  Transfer* transport = channel->transport;
  if (transport == nullptr) return false;
  transport->eventHandler = [this, channel](const std::string& url, uint64_t done, uint64_t total,
                                            Transfer::EventType type) {
    onTransferEvent(channel, url, done, total, type);
  };
  const bool limitRelay = channel == &directChannel && mainChannel != &directChannel;
  if (limitRelay) mainChannel->setSpeedLimit(kRelayLimitDuringDirect);

  auto* multi = dynamic_cast<MultiTransfer*>(transport);
  const auto stopped = [this, channel] { return isCanceled() || channel->isCanceled(); };
  bool ok = true;
  size_t queued = 0;
  for (const TransferInfo::FileInfo& entry : channel->files) {
    if (stopped()) break;
    FileState* file;
    uint64_t start = entry.sent;
    bool entryDone;
    // Copies for the log lines, taken under the lock like every read of the
    // table while the other road of a race may step.
    std::wstring name, fullPath;
    bool stream;
    {
      std::lock_guard<std::mutex> lock(fileMutex);
      const uint32_t at = urlMap.find(channel, entry.url);
      if (at >= files.size()) continue;
      file = files[at];
      entryDone = entry.done;
      name = file->name;
      fullPath = file->fullPath;
      stream = static_cast<bool>(file->reader);
      // A download resumes from what its temporary file really holds, never
      // from a larger count that the server reports.
      if (!file->tempPath.empty() && !file->isDone())
        start = std::min(start, localSize(file->tempPath));
    }
    if (entryDone && entry.sent >= entry.size) {
      printDebugWide((boost::wformat(L"skip file: %1%\n") % name).str().c_str());
      continue;
    }
    // A file that the receiving side holds whole still goes over the wire,
    // as its empty rest: the peer or the relay registered it from its end and
    // waits for that request.
    start = std::min(start, entry.size);

    if (stream) {
      printDebugWide(name.c_str());
      printDebugFormat(boost::format(": %1% (stream) ,\n") % entry.url);
    } else {
      printDebugWide(fullPath.c_str());
      printDebugFormat(boost::format(": %1%\n") % entry.url);
    }
    ok = transferFile(transport, entry.url, file, start);
    ++queued;
    if (multi == nullptr && !ok) {
      if (transport->hasConnectionError()) channel->addToBlackList(entry.url);
      break;
    }
  }

  if (multi != nullptr && queued > 0) {
    ok = multi->runAll(channel->parallelNumber);
    // A transport moves one pass: what it queued for it need not wait for
    // the channel's next step.
    multi->releaseJobs();
    // Nor its pages.
    giveBackFreedPages(queued);
    if (!ok) {
      for (const TransferInfo::FileInfo& entry : channel->files) {
        if (isCanceled()) break;
        if (transport->hasConnectionError()) channel->addToBlackList(entry.url);
      }
    }
  }

  if (limitRelay) mainChannel->setSpeedLimit(0);
  return ok;
}

void TransferTask::onTransferEvent(TransferInfo* channel, const std::string& url, uint64_t done,
                                   uint64_t total, Transfer::EventType type) {
  FileState* file;
  bool callStart = false;
  bool callComplete = false;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    const uint32_t at = urlMap.find(channel, url);
    if (at >= files.size()) return;
    file = files[at];
    if (!file->excluded) {
      uint64_t sent = file->sent.load();
      while (done > sent && !file->sent.compare_exchange_weak(sent, done)) {
      }
      std::vector<uint64_t>& marks = *reachedOf(channel, true);
      if (marks.size() < files.size()) marks.resize(files.size(), 0);
      marks[at] = std::max(marks[at], done);
    }
    fillListed();
    if (type == Transfer::EVENT_END && file->isDone()) channel->markFileDone(listedNameAt(at));
    if (file->completed) return;
    switch (type) {
      case Transfer::EVENT_START:
        callStart = !file->started;
        code = file->started ? TRANSFERRING_RESUME : TRANSFERRING_START_NEW_FILE;
        file->started = true;
        break;
      case Transfer::EVENT_END:
        if (file->isDone()) {
          callComplete = true;
          file->completed = true;
        }
        code = done == total ? TRANSFERRING_END_FILE : TRANSFERRING_PAUSE;
        break;
      case Transfer::EVENT_PROGRESS:
        code = channel->viaServer ? TRANSFERRING_SERVER
               : channel->passive ? TRANSFERRING_PASSIVE
                                  : TRANSFERRING_ACTIVE;
        break;
    }
  }
  if (callStart) onFileStart(file);
  if (callComplete) onFileComplete(file);
  // Progress never piles up behind a slow listener.
  if (type == Transfer::EVENT_PROGRESS && hasQueuedEvents()) return;
  if (!file->excluded) postEvent(TRANSFERRING, code, file);
}

void TransferTask::onFileStart(FileState*) {}

void TransferTask::onFileComplete(FileState*) {}

std::string TransferTask::currentNetworkType() { return NetworkInfo().network_type; }

bool TransferTask::hasRefusedFiles() {
  std::lock_guard<std::mutex> lock(fileMutex);
  return !refusedFiles.empty();
}

bool TransferTask::isAllFilesDone() {
  std::lock_guard<std::mutex> lock(fileMutex);
  if (files.empty()) return false;
  return std::all_of(files.begin(), files.end(), [](const FileState* f) { return f->isDone(); });
}

uint64_t TransferTask::getTransferredBytes() {
  std::lock_guard<std::mutex> lock(fileMutex);
  uint64_t sum = 0;
  for (const FileState* file : files) sum += file->sent.load();
  return sum;
}

uint64_t TransferTask::getTransferredBytesOn(const TransferInfo* channel) {
  std::lock_guard<std::mutex> lock(fileMutex);
  const std::vector<uint64_t>* marks = reachedOf(channel, false);
  uint64_t sum = 0;
  if (marks != nullptr)
    for (size_t i = 0; i < files.size() && i < marks->size(); ++i) sum += (*marks)[i];
  return sum;
}

bool TransferTask::isAllFilesDoneOn(const TransferInfo* channel) {
  std::lock_guard<std::mutex> lock(fileMutex);
  if (files.empty()) return false;
  const std::vector<uint64_t>* marks = reachedOf(channel, false);
  for (size_t i = 0; i < files.size(); ++i) {
    const uint64_t mark = marks != nullptr && i < marks->size() ? (*marks)[i] : 0;
    if (!files[i]->excluded && mark < files[i]->size) return false;
  }
  return true;
}

void TransferTask::reportAnalytics(int state, int detail) {
  if (state != FINISHED) {
    AuthBaseTask::reportAnalytics(state, detail);
    return;
  }
  const char* event;
  switch (detail) {
    case FINISHED_SUCCESS: event = "transfer_success"; break;
    case FINISHED_CANCEL: event = "transfer_cancel"; break;
    case FINISHED_ERROR: event = "transfer_fail"; break;
    default: return;
  }
  const char* task = getTaskName();

  uint64_t sizeSum = 0;
  size_t count;
  std::map<std::string, long> types;  // byte order of the type texts
  {
    std::lock_guard<std::mutex> lock(fileMutex);
    count = files.size();
    for (const FileState* file : files) {
      sizeSum += file->size;
      ++types[fileType(file->name)];
    }
  }
  reportAnalyticsEvent(task, event, "transfer_file_number", static_cast<long>(count));
  reportAnalyticsEvent(task, event, "transfer_file_size", static_cast<long>(sizeSum));
  for (const auto& type : types)
    reportAnalyticsEvent(task, event, ("transfer_file_type_" + type.first).c_str(), type.second);

  TransferInfo* chosen = directChannel.hasTransport() ? &directChannel : mainChannel;
  if (chosen->elapsedMs != 0) {
    const uint64_t speed = sizeSum * 1000 / static_cast<uint64_t>(chosen->elapsedMs);
    reportAnalyticsEvent(task, event, "transfer_file_speed", static_cast<long>(speed));
  }
  const char* modeKey = chosen->viaServer ? "transfer_mode_server"
                        : chosen->passive ? "transfer_mode_passive"
                                          : "transfer_mode_active";
  reportAnalyticsEvent(task, event, modeKey, 0);
  if (!chosen->networkType.empty())
    reportAnalyticsEvent(task, event, ("transfer_network_" + mainChannel->networkType).c_str(), 0);
}

}  // namespace Quorlen
