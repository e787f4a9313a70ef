#include "TaskEvents.h"

namespace QuorlenTest {

void TaskEvents::attach(Quorlen::BaseTask& task) {
  task.setListener(
      [this](int state, int detail, const void* param) { onEvent(state, detail, param); });
}

void TaskEvents::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void TaskEvents::onEvent(int state, int detail, const void* param) {
  TaskEvent event{state, detail, describe_ ? describe_(state, detail, param) : std::string()};
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(event);
}

void TaskEvents::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

std::vector<TaskEvent> TaskEvents::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int> TaskEvents::details() const {
  std::vector<int> out;
  for (const auto& e : events()) out.push_back(e.detail);
  return out;
}

std::vector<TaskEvent> TaskEvents::withDetail(int detail) const {
  std::vector<TaskEvent> out;
  for (const auto& e : events())
    if (e.detail == detail) out.push_back(e);
  return out;
}

int TaskEvents::finished() const {
  for (const auto& e : events())
    if (e.state == Quorlen::BaseTask::FINISHED) return e.detail;
  return 0;
}

bool TaskEvents::waitForDetail(int detail, std::chrono::milliseconds timeout, size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.detail == detail) ++n;
    return n >= count;
  });
}

bool TaskEvents::waitForFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.state == Quorlen::BaseTask::FINISHED) return true;
    return false;
  });
}

int runTask(Quorlen::BaseTask& task, TaskEvents& events, std::chrono::milliseconds timeout) {
  events.attach(task);
  task.start();
  if (!events.waitForFinished(timeout)) {
    task.cancel();
    task.wait();
    return 0;
  }
  task.wait();
  return events.finished();
}

}  // namespace QuorlenTest
