#include "flat/TaskHandle.h"

#include <any>
#include <cstdint>
#include <string>

#include "flat/TaskClasses.h"
#include "ops/RenewKeyTask.h"
#include "ops/PublishNearbyTask.h"
#include "ops/PushKeyTask.h"
#include "transfer/DownloadTask.h"
#include "transfer/UploadTask.h"

namespace Quorlen {

namespace {

// The slot takes the new view; the old one goes only after the new one exists,
// so that two reads never answer the same address.
template <typename T>
T* replace(std::unique_ptr<T>& slot, std::unique_ptr<T> fresh) {
  slot = std::move(fresh);
  return slot.get();
}

}  // namespace

TaskHandle::TaskHandle(std::unique_ptr<BaseTask> task,
                       std::vector<std::unique_ptr<UploadStreamReader>> streamReaders)
    : task_(std::move(task)),
      classes_(taskClassesOf(*task_)),
      streamReaders_(std::move(streamReaders)) {}

TaskHandle::~TaskHandle() {
  // The task's threads use the listener, the event views and the stream
  // readers: they end first.
  task_->cancel();
  task_->wait();
  task_.reset();
}

void TaskHandle::setListener(TaskListenerFn fn, void* user) {
  auto fresh = std::make_shared<TaskListener>(*this, fn, user);
  // The run's copy of the function shares the listener: one replaced while
  // a run delivers to it goes when that run's dispatcher is done with it.
  task_->setListener(
      [fresh](int state, int code, const void* param) { fresh->onEvent(state, code, param); });
  listener_ = std::move(fresh);
}

void TaskHandle::setOption(const OptionValue& option) {
  // The worker reads the option's values while it runs.
  if (task_->isRunning()) return;
  auto copy = std::make_unique<OptionValue>(option);
  task_->setOption(*copy);
  option_ = std::move(copy);
}

void TaskHandle::setAuthToken(AuthToken* token) {
  if (!task_->isRunning()) task_->setAuthToken(token);
}

const FileStateView* TaskHandle::updateProgressView(const TransferTask::FileState& file) {
  if (!progressView_) progressView_ = std::make_unique<FileStateView>();
  *progressView_ = makeFileStateView(file);
  return progressView_.get();
}

const FileStateListView* TaskHandle::rebuildFileList(
    const std::vector<TransferTask::FileState*>& files) {
  std::unique_ptr<FileStateListStore> fresh = makeFileStateList(files);
  std::lock_guard<std::mutex> lock(fileListMutex_);
  return replace(fileListView_, std::move(fresh))->view();
}

const MyKeyUpdateView* TaskHandle::rebuildMyKeyUpdate(const PushListenerTask::MyKeyUpdate& update) {
  return replace(myKeyUpdateView_, std::make_unique<MyKeyUpdateView>(makeMyKeyUpdateView(update)));
}

int TaskHandle::intValue(int key) {
  const std::any value = task_->getValue(key);
  const int* number = std::any_cast<int>(&value);
  return number ? *number : 0;
}

bool TaskHandle::getValue(int channel, void** out) {
  const auto is = [this](uint32_t taskClass) { return isOfClass(classes_, taskClass); };
  const auto record = [this](int key) { return task_->getValuePointer(key); };
  // The task's values are copied under its lock into the handle's own texts
  // and views: the worker may assign them while the host reads.
  const std::unique_lock<std::mutex> values = task_->lockValues();
  const auto putText = [out](std::string& copy, const void* value) {
    if (!value) return false;
    copy = *static_cast<const std::string*>(value);
    *out = const_cast<char*>(copy.c_str());
    return true;
  };
  const auto putNumber = [out](int value) {
    *out = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    return true;
  };
  // A view of the record under value 256, built by make(record).
  const auto putView = [&](auto& slot, const auto* value, auto make) {
    if (!value) return false;
    *out = const_cast<void*>(static_cast<const void*>(replace(slot, make(*value))->view()));
    return true;
  };

  switch (channel) {
    case 0: {
      if (!is(CLASS_TRANSFER)) return false;
      const auto* key = static_cast<const std::wstring*>(record(TransferTask::VALUE_KEY));
      if (!key) return false;
      keyText_ = *key;
      *out = const_cast<wchar_t*>(keyText_.c_str());
      return true;
    }
    case 1: {
      if (!is(CLASS_TRANSFER)) return false;
      std::lock_guard<std::mutex> lock(fileListMutex_);
      if (!fileListView_) {
        *out = nullptr;
        return true;
      }
      const FileStateListView& list = *fileListView_->view();
      const std::vector<FileStateView> entries(list.entries, list.entries + list.count);
      *out = const_cast<FileStateListView*>(
          replace(hostFileList_,
                  std::make_unique<FileStateListStore>(
                      entries, [](const FileStateView& entry) { return entry; }))
              ->view());
      return true;
    }
    case 2: {
      if (!is(CLASS_TRANSFER)) return false;
      const auto* peer =
          static_cast<const std::string*>(record(TransferTask::VALUE_PEER_DEVICE_ID));
      // An empty id leaves the host's value as it was.
      return !peer || peer->empty() || putText(peerText_, peer);
    }
    case 3: return is(CLASS_UPLOAD) && putText(linkText_, record(UploadTask::VALUE_LINK));
    case 4:
      if (is(CLASS_UPLOAD)) return putNumber(intValue(TransferTask::VALUE_EXPIRES_TIME));
      if (is(CLASS_RENEW_KEY)) return putNumber(intValue(RenewKeyTask::VALUE_EXPIRES_TIME));
      return false;
    case 15: return is(CLASS_UPLOAD) && putNumber(intValue(UploadTask::VALUE_CREATED_TIME));
    case 17:
      if (is(CLASS_UPLOAD)) return putNumber(intValue(UploadTask::VALUE_LIFETIME));
      if (is(CLASS_RENEW_KEY)) return putNumber(intValue(RenewKeyTask::VALUE_REMAINING_TIME));
      return false;
    case 16: return is(CLASS_RENEW_KEY) && putNumber(intValue(RenewKeyTask::VALUE_UPDATED_TIME));
    case 14:
      return is(CLASS_QUERY_KEY_INFO) &&
             putView(keyInfoView_, static_cast<const KeyInfo*>(record(256)),
                     [](const KeyInfo& key) { return std::make_unique<KeyInfoStore>(key); });
    case 18:
      return is(CLASS_PUBLISH_NEARBY) && putNumber(intValue(PublishNearbyTask::VALUE_TIMEOUT));
    case 6:
    case 7:
    case 10: {
      const uint32_t lister = channel == 6   ? CLASS_SEARCH_NEARBY
                              : channel == 7 ? CLASS_QUERY_FRIEND
                                             : CLASS_GET_DEVICE_LIST;
      return is(lister) &&
             putView(deviceListView_, static_cast<const std::vector<DeviceInfo>*>(record(256)),
                     makeDeviceInfoList);
    }
    case 8: {
      if (!is(CLASS_PUSH_KEY)) return false;
      const int result = static_cast<PushKeyTask&>(*task_).pushResult();
      return putNumber(result == 0 || result == 1 ? result : 2);
    }
    case 9: {
      if (!is(CLASS_QUERY_PUSH_KEY)) return false;
      const auto* key = static_cast<const QueryPushKeyTask::KeyInfo*>(record(256));
      if (!key) return false;
      *out = replace(pushKeyView_, std::make_unique<PushKeyInfoView>(makePushKeyInfoView(*key)));
      return true;
    }
    case 19:
      return is(CLASS_GET_MY_KEY_LIST) &&
             putView(myKeyListView_, static_cast<const std::vector<KeyInfo>*>(record(256)),
                     makeKeyInfoList);
    case 13:
      return is(CLASS_TRANSFER) && putText(termsText_, record(DownloadTask::VALUE_TERMS_URL));
    default: return false;
  }
}

}  // namespace Quorlen
