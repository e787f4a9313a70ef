#include "flat/TaskClasses.h"

#include "ops/DeleteKeyTask.h"
#include "ops/GetMyKeyListTask.h"
#include "ops/QueryKeyInfoTask.h"
#include "ops/RenewKeyTask.h"
#include "ops/GetDeviceListTask.h"
#include "ops/LoginUserTask.h"
#include "ops/PublishNearbyTask.h"
#include "ops/PushKeyTask.h"
#include "ops/PushListenerTask.h"
#include "ops/QueryFriendTask.h"
#include "ops/QueryPushKeyTask.h"
#include "ops/RegisterUserTask.h"
#include "ops/SearchNearbyTask.h"
#include "ops/UpdateDeviceTask.h"
#include "transfer/DownloadTask.h"
#include "transfer/UploadTask.h"

namespace Quorlen {

namespace {

template <typename Class>
uint32_t bitIf(BaseTask& task, uint32_t bit) {
  return dynamic_cast<Class*>(&task) ? bit : 0;
}

}  // namespace

uint32_t taskClassesOf(BaseTask& task) {
  return bitIf<AuthBaseTask>(task, CLASS_AUTH_BASE) | bitIf<TransferTask>(task, CLASS_TRANSFER) |
         bitIf<UploadTask>(task, CLASS_UPLOAD) | bitIf<DownloadTask>(task, CLASS_DOWNLOAD) |
         bitIf<DeleteKeyTask>(task, CLASS_DELETE_KEY) |
         bitIf<QueryPushKeyTask>(task, CLASS_QUERY_PUSH_KEY) |
         bitIf<RenewKeyTask>(task, CLASS_RENEW_KEY) |
         bitIf<QueryKeyInfoTask>(task, CLASS_QUERY_KEY_INFO) |
         bitIf<UpdateDeviceTask>(task, CLASS_UPDATE_DEVICE) |
         bitIf<PushKeyTask>(task, CLASS_PUSH_KEY) |
         bitIf<RegisterUserTask>(task, CLASS_REGISTER_USER) |
         bitIf<LoginUserTask>(task, CLASS_LOGIN_USER) |
         bitIf<PushListenerTask>(task, CLASS_PUSH_LISTENER) |
         bitIf<PublishNearbyTask>(task, CLASS_PUBLISH_NEARBY) |
         bitIf<SearchNearbyTask>(task, CLASS_SEARCH_NEARBY) |
         bitIf<QueryFriendTask>(task, CLASS_QUERY_FRIEND) |
         bitIf<GetDeviceListTask>(task, CLASS_GET_DEVICE_LIST) |
         bitIf<GetMyKeyListTask>(task, CLASS_GET_MY_KEY_LIST);
}

}  // namespace Quorlen
