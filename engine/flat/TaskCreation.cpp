// The creation functions of the flat interface: one per task kind. Each checks
// its arguments, constructs the task, wraps it in a new handle and registers it.
#include <memory>
#include <string>
#include <vector>

#include "flat/FlatInterface.h"
#include "flat/FlatRegistries.h"
#include "ops/ChangeUserTask.h"
#include "ops/CloseNearbyTask.h"
#include "ops/DeleteKeyTask.h"
#include "ops/GetDeviceListTask.h"
#include "ops/GetMyKeyListTask.h"
#include "ops/LoginUserTask.h"
#include "ops/LogoutUserTask.h"
#include "ops/PublishNearbyTask.h"
#include "ops/PushKeyTask.h"
#include "ops/PushListenerTask.h"
#include "ops/QueryFriendTask.h"
#include "ops/QueryKeyInfoTask.h"
#include "ops/QueryPushKeyTask.h"
#include "ops/RegisterUserTask.h"
#include "ops/RenewKeyTask.h"
#include "ops/ReplyPushKeyTask.h"
#include "ops/SearchNearbyTask.h"
#include "ops/UpdateDevicePictureTask.h"
#include "ops/UpdateDeviceTask.h"
#include "transfer/DownloadLinkSharingTask.h"
#include "transfer/DownloadTask.h"
#include "transfer/UploadTask.h"

namespace Quorlen {

namespace {

::TaskHandle* registerTask(std::unique_ptr<BaseTask> task,
                           std::vector<std::unique_ptr<UploadStreamReader>> readers = {}) {
  auto handle = std::make_unique<TaskHandle>(std::move(task), std::move(readers));
  return toHandle<::TaskHandle>(taskRegistry().add(std::move(handle)));
}

template <typename Task, typename... Args>
::TaskHandle* create(Args&&... args) {
  return registerTask(std::make_unique<Task>(std::forward<Args>(args)...));
}

// None for a null pointer or a length below 1.
std::vector<uint8_t> bytesOf(const char* bytes, int length) {
  if (!bytes || length <= 0) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

// False when the array or one of its texts is null; a null array with no entries is empty.
template <typename Char>
bool textsOf(const Char* const* texts, size_t count, std::vector<std::basic_string<Char>>& out) {
  out.clear();
  if (count == 0) return true;
  if (!texts) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!texts[i]) return false;
    out.emplace_back(texts[i]);
  }
  return true;
}

// 1 google, 2 facebook, anything else the own account.
int providerOf(int provider) {
  return provider == AuthToken::PROVIDER_GOOGLE || provider == AuthToken::PROVIDER_FACEBOOK
             ? provider
             : AuthToken::PROVIDER_OWN;
}

TransferTask::Mode uploadModeOf(int mode) {
  if (mode == 1) return TransferTask::MODE_UPLOAD;
  if (mode == 2) return TransferTask::MODE_HYBRID;
  return TransferTask::MODE_DIRECT;
}

}  // namespace

}  // namespace Quorlen

using namespace Quorlen;

extern "C" {

::TaskHandle* taskCreateUpdateDevice(void) { return create<UpdateDeviceTask>(); }

::TaskHandle* taskCreateUpdateDevicePicture(const char* bytes, int length) {
  return create<UpdateDevicePictureTask>(bytesOf(bytes, length));
}

::TaskHandle* taskCreateUpload(const wchar_t** paths, unsigned pathCount,
                               const UploadStreamInfo* entries, unsigned entryCount, int mode,
                               const char* thumbnail, int thumbnailLength, const wchar_t* key) {
  std::vector<std::wstring> pathList;
  if (paths && !textsOf(paths, pathCount, pathList)) return nullptr;
  UploadStreams streams;
  if (!convertUploadStreams(entries, entryCount, streams)) return nullptr;
  auto task = std::make_unique<UploadTask>(pathList, streams.entries, uploadModeOf(mode),
                                           bytesOf(thumbnail, thumbnailLength),
                                           key ? std::wstring(key) : std::wstring());
  return registerTask(std::move(task), std::move(streams.readers));
}

::TaskHandle* taskCreateDownload(const wchar_t* key, const wchar_t* namePattern) {
  if (!key || !namePattern) return nullptr;
  return create<DownloadTask>(key, std::vector<std::wstring>(), namePattern);
}

::TaskHandle* taskCreateDownloadFileList(const wchar_t* key, const wchar_t** names, int count) {
  std::vector<std::wstring> nameList;
  if (!key || count < 0 || !textsOf(names, static_cast<size_t>(count), nameList)) return nullptr;
  return create<DownloadTask>(key, nameList, std::wstring());
}

::TaskHandle* taskCreateDownloadLinkSharing(const wchar_t* key, const wchar_t* downloadPath) {
  if (!key || !downloadPath) return nullptr;
  return create<DownloadLinkSharingTask>(std::wstring(key), std::wstring(downloadPath));
}

::TaskHandle* taskCreateDeleteKey(const wchar_t* key) {
  return key ? create<DeleteKeyTask>(key) : nullptr;
}

::TaskHandle* taskCreateQueryKeyInfo(const wchar_t* key) {
  return key ? create<QueryKeyInfoTask>(key) : nullptr;
}

::TaskHandle* taskCreateRenewKey(const wchar_t* key) {
  return key ? create<RenewKeyTask>(std::wstring(key)) : nullptr;
}

::TaskHandle* taskCreatePublishNearby(void) { return create<PublishNearbyTask>(); }

::TaskHandle* taskCreateCloseNearby(void) { return create<CloseNearbyTask>(); }

::TaskHandle* taskCreateSearchNearby(int withPictures) {
  return create<SearchNearbyTask>(withPictures != 0);
}

::TaskHandle* taskCreatePushKey(const wchar_t* key, const char* deviceId, const wchar_t* comment,
                                const char* thumbnail, int thumbnailLength) {
  if (!key || !deviceId || !comment) return nullptr;
  const bool withThumbnail = thumbnail && thumbnailLength > 0;
  return create<PushKeyTask>(key, deviceId, comment, withThumbnail ? thumbnail : nullptr,
                             withThumbnail ? thumbnailLength : 0);
}

::TaskHandle* taskCreateQueryPushKey(const wchar_t* key) {
  return key ? create<QueryPushKeyTask>(key) : nullptr;
}

::TaskHandle* taskCreateReplyPushKey(const wchar_t* key, int accept) {
  return key ? create<ReplyPushKeyTask>(key, accept != 0) : nullptr;
}

::TaskHandle* taskCreateQueryFriend(const char** deviceIds, unsigned count, bool withPictures) {
  std::vector<std::string> ids;
  if (!textsOf(deviceIds, count, ids)) return nullptr;
  return create<QueryFriendTask>(std::move(ids), withPictures);
}

::TaskHandle* taskCreateRegisterUser(const char* userId, const char* password) {
  if (!userId || !password) return nullptr;
  return create<RegisterUserTask>(std::string(userId), std::string(password));
}

::TaskHandle* taskCreateRegisterUserWithSocial(const char* userId, int provider,
                                               const char* userToken) {
  if (!userId || !userToken) return nullptr;
  return create<RegisterUserTask>(std::string(userId), providerOf(provider),
                                  std::string(userToken));
}

::TaskHandle* taskCreateLoginUser(const char* userId, const char* password) {
  if (!userId || !password) return nullptr;
  return create<LoginUserTask>(std::string(userId), std::string(password));
}

::TaskHandle* taskCreateLoginUserWithSocial(const char* userId, int provider,
                                            const char* userToken) {
  return taskCreateLoginUserWithSocialPassword(userId, provider, userToken, "");
}

::TaskHandle* taskCreateLoginUserWithSocialPassword(const char* userId, int provider,
                                                    const char* userToken, const char* password) {
  if (!userId || !userToken || !password) return nullptr;
  return create<LoginUserTask>(std::string(userId), std::string(password), providerOf(provider),
                               std::string(userToken));
}

::TaskHandle* taskCreateChangeUser(const char* password) {
  return password ? create<ChangeUserTask>(std::string(password), std::wstring()) : nullptr;
}

::TaskHandle* taskCreateLogoutUser(void) { return create<LogoutUserTask>(); }

::TaskHandle* taskCreateGetDeviceList(int withPictures) {
  return create<GetDeviceListTask>(withPictures != 0);
}

::TaskHandle* taskCreatePushListener(int listen) { return create<PushListenerTask>(listen != 0); }

::TaskHandle* taskCreateGetMyKeyList(void) { return create<GetMyKeyListTask>(); }

}  // extern "C"
