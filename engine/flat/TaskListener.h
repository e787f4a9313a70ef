// The adapter between a task and the host's listener function: every internal
// event is translated (EventTranslation.h), its parameter turned into a flat
// view or text, and handed to the host's function with the host's user value.
//
// Threads: onEvent runs on the task's dispatcher thread, in event order, with
// the task's event queue locked; it writes the handle's event views and its
// own device-id text there and nowhere else.
#pragma once

#include <cstdint>
#include <string>

#include "flat/FlatInterface.h"

namespace Quorlen {

class TaskHandle;

class TaskListener {
 public:
  // The handle owns the listener and outlives every call of onEvent.
  TaskListener(TaskHandle& handle, TaskListenerFn fn, void* user);

  // With a null function the event is dropped after its translation.
  void onEvent(int state, int code, const void* param);

 private:
  TaskHandle& handle_;
  TaskListenerFn fn_;
  void* user_;
  std::string deviceId_;  // the text handed with a device-id event; valid during that call
};

}  // namespace Quorlen
