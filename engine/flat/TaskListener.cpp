#include "flat/TaskListener.h"

#include "flat/EventTranslation.h"
#include "flat/TaskHandle.h"
#include "task/AuthToken.h"
#include "ops/PushListenerTask.h"
#include "transfer/TransferTask.h"

namespace Quorlen {

TaskListener::TaskListener(TaskHandle& handle, TaskListenerFn fn, void* user)
    : handle_(handle), fn_(fn), user_(user) {}

void TaskListener::onEvent(int state, int code, const void* param) {
  const Translation t = translateEvent(handle_.classes(), state, code);
  const void* out = nullptr;
  if (param) {
    switch (t.param) {
      case EventParam::NONE: break;
      case EventParam::PROGRESS:
        out = handle_.updateProgressView(*static_cast<const TransferTask::FileState*>(param));
        break;
      case EventParam::DEVICE_ID:
        deviceId_ = static_cast<const AuthToken*>(param)->getDeviceId();
        out = deviceId_.c_str();
        break;
      case EventParam::KEY: out = static_cast<const std::wstring*>(param)->c_str(); break;
      case EventParam::FILE_LIST:
        out = handle_.rebuildFileList(
            *static_cast<const std::vector<TransferTask::FileState*>*>(param));
        break;
      case EventParam::NOTIFICATION_KEY:
        // The record of a peer's completed receipt starts with its key.
        out = code == PushListenerTask::NOTIFICATION_PEER_RECEIVE_COMPLETEED
                  ? static_cast<const PushListenerTask::PeerReceiveInfo*>(param)->key.c_str()
                  : static_cast<const std::wstring*>(param)->c_str();
        break;
      case EventParam::MY_KEY_UPDATE:
        out = handle_.rebuildMyKeyUpdate(*static_cast<const PushListenerTask::MyKeyUpdate*>(param));
        break;
    }
  }
  if (fn_) fn_(t.state, t.detail, out, user_);
}

}  // namespace Quorlen
