#include "flat/ResultViews.h"

#include "transfer/TransferTask.h"

namespace Quorlen {

namespace {

// The view's numbers: 1 through the relay, 2 hybrid, 0 direct (and unknown).
int32_t viewMode(int recordMode) {
  switch (recordMode) {
    case TransferTask::MODE_UPLOAD: return 1;
    case TransferTask::MODE_HYBRID: return 2;
    default: return 0;
  }
}

}  // namespace

DeviceInfoView makeDeviceInfoView(const DeviceInfo& device) {
  DeviceInfoView view;
  view.profileName = device.profile_name.c_str();
  view.deviceName = device.device_name.c_str();
  view.deviceId = device.device_id.c_str();
  view.osType = device.os_type.c_str();
  view.hasPushId = device.has_pushid ? 1 : 0;
  view.picture = device.picture.empty() ? nullptr : device.picture.data();
  view.pictureLength = static_cast<uint32_t>(device.picture.size());
  view.profileImageUrl = device.profile_url.c_str();
  return view;
}

std::unique_ptr<DeviceInfoListStore> makeDeviceInfoList(const std::vector<DeviceInfo>& devices) {
  return std::make_unique<DeviceInfoListStore>(devices, makeDeviceInfoView);
}

KeyInfoView makeKeyInfoView(const KeyInfo& record) {
  KeyInfoView view;
  view.key = record.key.c_str();
  view.mode = viewMode(record.mode);
  view.createdTime = record.created_time;
  view.expiresTime = record.expires_time;
  view.deviceId = record.device_id.c_str();
  view.files = nullptr;
  view.fileCount = static_cast<uint32_t>(record.file_number < 0 ? 0 : record.file_number);
  view.totalSize = record.file_size;
  view.thumbnailUrl = record.thumbnail_url.c_str();
  view.uploaded = record.uploaded ? 1 : 0;
  return view;
}

KeyInfoStore::KeyInfoStore(const KeyInfo& record) : view_(makeKeyInfoView(record)) {
  if (record.files.empty()) return;
  files_.reserve(record.files.size());
  for (const ModeFileEntry& file : record.files)
    files_.push_back(KeyFileInfoView{file.name.c_str(), file.size, file.time});
  view_.files = files_.data();
  view_.fileCount = static_cast<uint32_t>(files_.size());
}

std::unique_ptr<KeyInfoListStore> makeKeyInfoList(const std::vector<KeyInfo>& keys) {
  return std::make_unique<KeyInfoListStore>(keys, makeKeyInfoView);
}

PushKeyInfoView makePushKeyInfoView(const QueryPushKeyTask::KeyInfo& record) {
  PushKeyInfoView view;
  view.key = record.key.c_str();
  view.expiresTime = record.expires_time;
  view.fileNumber = record.file_number;
  view.fileSize = record.file_size;
  view.comment = record.comment.c_str();
  view.thumbnail = record.thumbnail.empty() ? nullptr : record.thumbnail.data();
  view.thumbnailLength = static_cast<uint32_t>(record.thumbnail.size());
  view.sentTime = record.sent_time;
  view.deviceId = record.device_id.c_str();
  view.deviceName = record.device_name.c_str();
  view.profileName = record.profile_name.c_str();
  view.osType = record.os_type.c_str();
  return view;
}

}  // namespace Quorlen
