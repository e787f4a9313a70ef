#include "ops/PublishNearbyTask.h"

#include "env/LocationInfo.h"
#include "env/NetworkInfo.h"
#include "util/Json.h"

namespace Quorlen {

PublishNearbyTask::~PublishNearbyTask() { stopThreads(); }

std::any PublishNearbyTask::getValue(int key) {
  if (key == VALUE_TIMEOUT) return timeout;
  return AuthBaseTask::getValue(key);
}

const void* PublishNearbyTask::getValuePointer(int key) {
  return key == VALUE_TIMEOUT ? &timeout : nullptr;
}

int PublishNearbyTask::performRequest() {
  LocationInfo location;
  NetworkInfo network;
  Json::Value body, reply;
  const int result =
      requestWithInfo(makeApiUrl("device/nearby/publish"), body, {&location, &network}, reply);
  if (result == 200) {
    const auto values = lockValues();
    timeout = jsonGetInt(reply, "timeout", 600);
  }
  return result;
}

}  // namespace Quorlen
