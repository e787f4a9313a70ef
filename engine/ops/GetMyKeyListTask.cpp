#include "ops/GetMyKeyListTask.h"

namespace Quorlen {

GetMyKeyListTask::GetMyKeyListTask() = default;

GetMyKeyListTask::~GetMyKeyListTask() { stopThreads(); }

std::any GetMyKeyListTask::getValue(int key) {
  if (key == VALUE_KEYS) return keys;
  return AuthBaseTask::getValue(key);
}

const void* GetMyKeyListTask::getValuePointer(int key) {
  return key == VALUE_KEYS ? &keys : nullptr;
}

int GetMyKeyListTask::performRequest() {
  Json::Value reply;
  const int result = request(makeApiUrl("user/key/list"), reply);
  if (result != 200) return result;
  // A reply without "keys" leaves the last list as it was.
  if (!reply.isObject() || !reply.isMember("keys")) return 200;
  const Json::Value& list = reply["keys"];
  // Anything but an array holds no keys.
  const Json::ArrayIndex n = list.isArray() ? list.size() : 0;
  std::vector<KeyInfo> read(n);
  const std::vector<ModeFileEntry> noFiles;
  for (Json::ArrayIndex i = 0; i < n; ++i) read[i].readJson(list[i], noFiles);
  const auto values = lockValues();
  keys = std::move(read);
  return 200;
}

}  // namespace Quorlen
