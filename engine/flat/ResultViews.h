// The views of task results that taskGetValue hands out: device lists, one key
// with its files, the user's key list and a pushed key. Texts and bytes point
// into the task's records; nothing is copied.
#pragma once

#include <memory>
#include <vector>

#include "flat/FlatInterface.h"
#include "flat/ListViewStore.h"
#include "task/DeviceInfo.h"
#include "task/KeyInfo.h"
#include "ops/QueryPushKeyTask.h"

namespace Quorlen {

using DeviceInfoListStore = ListViewStore<DeviceInfoListView, DeviceInfoView>;
using KeyInfoListStore = ListViewStore<KeyInfoListView, KeyInfoView>;

// One key with its file array. A reader may walk `fileCount` entries of
// `files` whenever `files` is not null: with a file array the count is the
// array's length, whatever the server reported; without one (a record with no
// file list) `files` is null and the count is the server's.
class KeyInfoStore {
 public:
  explicit KeyInfoStore(const KeyInfo& record);
  KeyInfoStore(const KeyInfoStore&) = delete;
  KeyInfoStore& operator=(const KeyInfoStore&) = delete;

  const KeyInfoView* view() const { return &view_; }

 private:
  std::vector<KeyFileInfoView> files_;
  KeyInfoView view_{};
};

DeviceInfoView makeDeviceInfoView(const DeviceInfo& device);
std::unique_ptr<DeviceInfoListStore> makeDeviceInfoList(const std::vector<DeviceInfo>& devices);
// Without files: the count is the server's.
KeyInfoView makeKeyInfoView(const KeyInfo& record);
std::unique_ptr<KeyInfoListStore> makeKeyInfoList(const std::vector<KeyInfo>& keys);
PushKeyInfoView makePushKeyInfoView(const QueryPushKeyTask::KeyInfo& record);

}  // namespace Quorlen
