#include "flat/EventViews.h"

namespace Quorlen {

FileStateView makeFileStateView(const TransferTask::FileState& file) {
  FileStateView view;
  view.name = file.name.c_str();
  view.fullPath = file.fullPath.c_str();
  view.size = file.size;
  view.sent = file.sent.load();
  view.isExcluded = file.excluded ? 1 : 0;
  return view;
}

std::unique_ptr<FileStateListStore> makeFileStateList(
    const std::vector<TransferTask::FileState*>& files) {
  return std::make_unique<FileStateListStore>(
      files, [](const TransferTask::FileState* file) { return makeFileStateView(*file); });
}

MyKeyUpdateView makeMyKeyUpdateView(const PushListenerTask::MyKeyUpdate& update) {
  MyKeyUpdateView view;
  view.key = update.key.c_str();
  view.createdTime = update.created_time;
  view.expiresTime = update.expires_time;
  view.mode = update.mode.c_str();
  view.status = update.status.c_str();
  view.deviceId = update.device_id.c_str();
  view.profileName = update.profile_name.c_str();
  return view;
}

}  // namespace Quorlen
