#include "ops/CloseNearbyTask.h"

namespace Quorlen {

CloseNearbyTask::~CloseNearbyTask() { stopThreads(); }

int CloseNearbyTask::performRequest() { return request(makeApiUrl("device/nearby/close")); }

}  // namespace Quorlen
