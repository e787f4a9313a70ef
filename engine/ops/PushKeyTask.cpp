#include "ops/PushKeyTask.h"

#include <cstdint>

#include "util/Base64.h"
#include "util/Json.h"
#include "util/UrlEncode.h"

namespace Quorlen {

PushKeyTask::PushKeyTask(const wchar_t* key, const char* targetDeviceId, const wchar_t* comment,
                         const char* thumbnailBytes, int thumbnailLength)
    : key(key ? key : L""), targetDeviceId(targetDeviceId ? targetDeviceId : "") {
  if (comment) this->comment = comment;
  if (thumbnailBytes && thumbnailLength > 0)
    thumbnail = base64Encode(reinterpret_cast<const unsigned char*>(thumbnailBytes),
                             static_cast<size_t>(thumbnailLength));
}

PushKeyTask::~PushKeyTask() { stopThreads(); }

const char* PushKeyTask::getDetailedStateName(int code) {
  if (code == ERROR_SEND_KEY_FAILED) return "ERROR_SEND_KEY_FAILED";
  return AuthBaseTask::getDetailedStateName(code);
}

PushKeyTask::PushResult PushKeyTask::pushResult() const {
  if (pushed) return PUSHED;
  if (!pushed) return NOT_PUSHED;
  return UNDECIDED;
}

std::any PushKeyTask::getValue(int key) {
  if (key == VALUE_PUSH_RESULT) return pushResult();
  return AuthBaseTask::getValue(key);
}

const void* PushKeyTask::getValuePointer(int key) {
  if (key != VALUE_PUSH_RESULT) return nullptr;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(pushResult()));
}

bool PushKeyTask::execute() {
  pushed = boost::logic::indeterminate;
  return AuthBaseTask::execute();
}

int PushKeyTask::performRequest() {
  Json::Value body, reply;
  jsonSetWString(body, "comment", comment);
  jsonSetString(body, "thumbnail", thumbnail);
  // The device id is encoded too, so that it can only ever name a device.
  const int result = sendRequest(
      makeApiUrl("key/push", urlEncodeWide(key), urlEncode(targetDeviceId)), body, reply);
  if (result == 200 && !(reply.isObject() && reply.isMember("received_device_id"))) {
    pushed = false;
    postEvent(ERROR, ERROR_SEND_KEY_FAILED, nullptr);
    return 0;
  }
  // A request that a cancel cut short may or may not have reached the server.
  if (result == 200)
    pushed = true;
  else if (!isCanceled())
    pushed = false;
  return result;
}

}  // namespace Quorlen
