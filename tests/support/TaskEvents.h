// Records the events of a task run as its listener sees them, with a text
// made from each event's parameter while the parameter is still valid, and
// lets a test wait for an event or the end of the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "task/BaseTask.h"

namespace QuorlenTest {

struct TaskEvent {
  int state;
  int detail;
  std::string text;  // made by the describer; empty without one
};

class TaskEvents {
 public:
  // Turns a parameter into text during the listener call.
  using Describer = std::function<std::string(int state, int detail, const void* param)>;
  // Runs during the listener call, after the event has been recorded.
  using Observer = std::function<void(const TaskEvent& event)>;

  explicit TaskEvents(Describer describe = nullptr) : describe_(std::move(describe)) {}

  // Installs the recorder as the task's listener.
  void attach(Quorlen::BaseTask& task);
  // Records one event; what a listener of another form calls.
  void onEvent(int state, int detail, const void* param);
  void setObserver(Observer observer);
  // Forgets the recorded events, for the next run.
  void clear();

  std::vector<TaskEvent> events() const;
  std::vector<int> details() const;
  // The events with that detailed code.
  std::vector<TaskEvent> withDetail(int detail) const;
  // The detailed code of the FINISHED event; 0 while there is none.
  int finished() const;

  // Waits until at least `count` events with the detailed code have come.
  bool waitForDetail(int detail, std::chrono::milliseconds timeout, size_t count = 1) const;
  bool waitForFinished(std::chrono::milliseconds timeout) const;

 private:
  Describer describe_;
  Observer observer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TaskEvent> events_;
};

// Starts the task and waits for the end of its run (both threads joined).
// Returns the FINISHED event's detailed code, 0 when the run did not end in time.
int runTask(Quorlen::BaseTask& task, TaskEvents& events,
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace QuorlenTest
