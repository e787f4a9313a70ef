#include "ops/QueryKeyInfoTask.h"

#include <cstdint>

#include "transfer/TransferInfo.h"
#include "util/Json.h"
#include "util/Text.h"
#include "util/UrlEncode.h"

namespace Quorlen {

namespace {

bool isWebUrl(const std::string& url) {
  const std::string lower = toLowerAscii(url);
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

QueryKeyInfoTask::QueryKeyInfoTask(const wchar_t* key) : key(key ? key : L"") {}

QueryKeyInfoTask::~QueryKeyInfoTask() { stopThreads(); }

const char* QueryKeyInfoTask::getDetailedStateName(int code) {
  if (const char* name = keyStateName(code)) return name;
  return AuthBaseTask::getDetailedStateName(code);
}

std::any QueryKeyInfoTask::getValue(int key) {
  if (key == VALUE_KEY_INFO) return keyInfo;
  return AuthBaseTask::getValue(key);
}

const void* QueryKeyInfoTask::getValuePointer(int key) {
  return key == VALUE_KEY_INFO ? &keyInfo : nullptr;
}

void QueryKeyInfoTask::cancel() {
  AuthBaseTask::cancel();
  if (!isRunning()) return;
  std::lock_guard<std::mutex> lock(channelMutex);
  if (channel) channel->cancel();
}

std::vector<ModeFileEntry> QueryKeyInfoTask::queryRelayFiles(const std::string& server) {
  std::vector<ModeFileEntry> list;
  // Without a relay server on the web there is nobody to ask; the channel
  // would try the bare word "query" as a host, or a scheme that is never
  // spoken, for as long as the task lasts.
  if (!isWebUrl(server)) return list;

  TransferInfo* relay;
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    channel = std::make_unique<TransferInfo>(false);
    relay = channel.get();
    // A cancel that came before the channel existed found nothing to stop.
    if (isCanceled()) relay->cancel();
  }
  relay->authToken = currentToken;
  relay->requestMode(server + TransferInfo::STATE_QUERY, key, TransferInfo::STATE_QUERY, {});
  list.reserve(relay->files.size());
  for (const TransferInfo::FileInfo& file : relay->files) {
    ModeFileEntry entry;
    entry.name = file.name;
    entry.size = file.size;
    entry.time = static_cast<uint32_t>(file.time);
    list.push_back(entry);
  }
  std::lock_guard<std::mutex> lock(channelMutex);
  channel.reset();
  return list;
}

int QueryKeyInfoTask::performRequest() {
  Json::Value reply;
  const int result = request(makeApiUrl("key/relay/query", urlEncodeWide(key)), reply);
  if (result == 404) {
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
    return 404;
  }
  if (result != 200) return result;

  // Kept even when the relay then lists nothing.
  {
    const auto values = lockValues();
    keyInfo.key = jsonGetWString(reply, "key", L"");
    keyInfo.expires_time = jsonGetInt(reply, "expires_time", 0);
  }
  const std::vector<ModeFileEntry> list = queryRelayFiles(jsonGetString(reply, "server", ""));
  // A cancelled step lists nothing, and a cancel is no error.
  if (isCanceled()) return 0;
  if (list.empty()) {
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
    return 0;
  }
  KeyInfo read = keyInfo;
  read.readJson(reply, list);
  const auto values = lockValues();
  keyInfo = std::move(read);
  return 200;
}

}  // namespace Quorlen
