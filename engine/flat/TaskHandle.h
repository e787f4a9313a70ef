// What a task handle of the flat interface points to: the task, its listener,
// the views built for it, and the readers of its upload streams.
//
// Threads: the host's thread creates, reads values and destroys; the task's
// dispatcher writes the event views (progress, file list, key update) through
// the listener. The host reads an event view only during the listener's call
// or once no further event of its kind can come.
//
// Destruction cancels a task that still runs and joins its threads before
// anything that they use (listener, views, stream readers) goes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "flat/EventViews.h"
#include "flat/FlatInterface.h"
#include "flat/ResultViews.h"
#include "flat/TaskListener.h"
#include "flat/UploadStreamReader.h"
#include "task/BaseTask.h"

namespace Quorlen {

class TaskHandle {
 public:
  explicit TaskHandle(std::unique_ptr<BaseTask> task,
                      std::vector<std::unique_ptr<UploadStreamReader>> streamReaders = {});
  ~TaskHandle();
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  BaseTask& task() { return *task_; }
  uint32_t classes() const { return classes_; }
  // Before the task starts: the task delivers every event to the new listener.
  void setListener(TaskListenerFn fn, void* user);
  TaskListener* listener() { return listener_.get(); }

  // The event views; dispatcher thread.
  const FileStateView* updateProgressView(const TransferTask::FileState& file);
  const FileStateListView* rebuildFileList(const std::vector<TransferTask::FileState*>& files);
  const MyKeyUpdateView* rebuildMyKeyUpdate(const PushListenerTask::MyKeyUpdate& update);

  // taskGetValue: false, with *out unchanged, for a channel that the task does not answer.
  bool getValue(int channel, void** out);

 private:
  int intValue(int key);

  std::unique_ptr<BaseTask> task_;
  uint32_t classes_;
  std::unique_ptr<TaskListener> listener_;
  std::unique_ptr<FileStateView> progressView_;
  std::unique_ptr<FileStateListStore> fileListView_;
  std::unique_ptr<DeviceInfoListStore> deviceListView_;
  std::unique_ptr<PushKeyInfoView> pushKeyView_;
  std::unique_ptr<KeyInfoListStore> myKeyListView_;
  std::vector<std::unique_ptr<UploadStreamReader>> streamReaders_;
  std::unique_ptr<KeyInfoStore> keyInfoView_;
  std::unique_ptr<MyKeyUpdateView> myKeyUpdateView_;
};

}  // namespace Quorlen
