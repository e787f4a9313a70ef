#include "ops/UpdateDeviceTask.h"

#include "util/Json.h"

namespace Quorlen {

UpdateDeviceTask::~UpdateDeviceTask() { stopThreads(); }

const char* UpdateDeviceTask::getDetailedStateName(int code) {
  if (code == ERROR_NEED_UPDATE) return "ERROR_NEED_UPDATE";
  return AuthBaseTask::getDetailedStateName(code);
}

std::any UpdateDeviceTask::getValue(int key) {
  if (key == VALUE_REQUIRED_VERSION) return requiredVersion;
  if (key == VALUE_UPDATE_MESSAGE) return updateMessage;
  return AuthBaseTask::getValue(key);
}

const void* UpdateDeviceTask::getValuePointer(int key) {
  if (key == VALUE_REQUIRED_VERSION) return &requiredVersion;
  if (key == VALUE_UPDATE_MESSAGE) return &updateMessage;
  return nullptr;
}

bool UpdateDeviceTask::execute() {
  // Only this run's sign-in may stand in for the request: a reply left from an
  // earlier run would tell the state of then.
  updateReply.reset();
  return AuthBaseTask::execute();
}

int UpdateDeviceTask::performRequest() {
  if (!updateReply) {
    const int result = updateDevice();
    if (result != 200) return result;
  }
  const Json::Value& reply = *updateReply;
  requiredVersion = jsonGetString(reply, "required_version", "");
  updateMessage = jsonGetString(reply, "update_message", "");
  if (jsonGetBool(reply, "need_update", false)) {
    postEvent(ERROR, ERROR_NEED_UPDATE, nullptr);
    return 0;
  }
  return 200;
}

}  // namespace Quorlen
