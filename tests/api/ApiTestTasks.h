// Tasks for the request and sign-in tests: their own exchange is whatever the
// test gives them, and they record every event their listener receives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "task/BaseTask.h"

namespace QuorlenTest {

struct SeenEvent {
  int state;
  int detail;
  const void* param;
  std::string text;  // the token of a 2562 event, copied while the listener ran
};

// Collects the events of one task; the listener runs on the task's dispatcher.
class EventLog {
 public:
  // Turns a parameter into text while the listener runs (the parameter may
  // change afterwards). Set before the task starts.
  std::function<std::string(int detail, const void* param)> describe;

  Quorlen::BaseTask::Listener listener() {
    return [this](int state, int detail, const void* param) {
      SeenEvent e{state, detail, param, {}};
      if (describe) e.text = describe(detail, param);
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(e);
    };
  }
  std::vector<SeenEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // The detailed codes in their order.
  std::vector<int> details() const {
    std::vector<int> out;
    for (const SeenEvent& e : events()) out.push_back(e.detail);
    return out;
  }

 private:
  mutable std::mutex mutex;
  std::vector<SeenEvent> seen;
};

// A plain task whose exchange the test supplies.
class RequestTask : public Quorlen::BaseTask {
 public:
  std::function<int(RequestTask&)> operation;
  EventLog log;

  RequestTask() { setListener(log.listener()); }
  ~RequestTask() override { stopThreads(); }
  const char* getTaskName() override { return "request_task"; }

  using BaseTask::makeApiUrl;
  using BaseTask::request;
  using BaseTask::requestWithInfo;
  using BaseTask::sendRequest;
  Quorlen::ServerInfo& info() { return serverInfo; }
  void setBaseUrl(const std::string& url) { apiBaseUrl = url; }

 protected:
  int performRequest() override { return operation ? operation(*this) : 200; }
};

}  // namespace QuorlenTest
