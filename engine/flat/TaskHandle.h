// What a task handle of the flat interface points to: the task, its listener,
// the views built for it, and the readers of its upload streams.
//
// Threads: the host's thread creates, reads values and destroys; the task's
// dispatcher writes the event views (progress, file list, key update) through
// the listener. The host reads the progress and key-update views only during
// the listener's call; the file list and every value are copied for it under
// a lock, so that it may read them while the task runs.
//
// A run delivers to the listener that was set when it started: a listener
// replaced during the run stays until the run's dispatcher has ended.
// Credentials and an option given while the task runs change nothing.
//
// Destruction cancels a task that still runs and joins its threads before
// anything that they use (listener, views, stream readers, option) goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flat/EventViews.h"
#include "flat/FlatInterface.h"
#include "flat/OptionValue.h"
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
  // The runs that start after it deliver every event to the new listener.
  void setListener(TaskListenerFn fn, void* user);
  TaskListener* listener() { return listener_.get(); }
  // Ignored while the task runs. The task is given a copy of the option's
  // values that lives as long as the handle (a link-sharing task keeps
  // reaching its store through it).
  void setOption(const OptionValue& option);
  void setAuthToken(AuthToken* token);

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
  std::shared_ptr<TaskListener> listener_;
  std::unique_ptr<OptionValue> option_;
  std::unique_ptr<FileStateView> progressView_;
  std::mutex fileListMutex_;  // the dispatcher replaces fileListView_, the host copies it
  std::unique_ptr<FileStateListStore> fileListView_;
  std::unique_ptr<FileStateListStore> hostFileList_;  // the host's copy; host thread
  // The host's copies of the texts it read last; host thread.
  std::wstring keyText_;
  std::string peerText_;
  std::string linkText_;
  std::string termsText_;
  std::unique_ptr<DeviceInfoListStore> deviceListView_;
  std::unique_ptr<PushKeyInfoView> pushKeyView_;
  std::unique_ptr<KeyInfoListStore> myKeyListView_;
  std::vector<std::unique_ptr<UploadStreamReader>> streamReaders_;
  std::unique_ptr<KeyInfoStore> keyInfoView_;
  std::unique_ptr<MyKeyUpdateView> myKeyUpdateView_;
};

}  // namespace Quorlen
