// The frame of every operation of the engine. One task object stands for one
// operation: the owner hands it options, a credential record and a listener
// and calls start(); the task runs its operation on a worker thread of its own
// and reports what happens as events, which a second thread (the dispatcher)
// hands to the listener in the order of their posting. Every run ends with
// exactly one FINISHED event, the last one delivered.
//
// Threads: the owner's thread constructs, configures, starts, cancels, waits
// for and destroys the task; the worker runs threadMain() and execute(); the
// dispatcher runs the listener and reportAnalytics() with eventMutex held;
// further threads of the transfer tasks may call postEvent().
//
// Destruction: a class that adds members which its worker uses calls
// stopThreads() first thing in its destructor, so that no thread of the task
// runs on a member that is already gone. ~BaseTask calls it as a last resort.
//
// The task's own threads: wait() called on its worker or its dispatcher (from
// the listener) returns at once, since a thread cannot wait for itself, and
// start() there is ignored. A listener must not destroy its own task. If it
// does, the destructor says so through the debug hook, cancels the run, waits
// for the worker, drops the events not yet delivered and lets the dispatcher
// end without touching the task again; the listener itself must not touch the
// task afterwards. The worker never destroys its own task.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "task/ServerInfo.h"
#include "task/TaskOptions.h"
#include "util/Hooks.h"

namespace Quorlen {

struct AuthToken;
class BaseInfo;

class BaseTask {
 public:
  using Option = BaseTaskOption;
  using Listener = std::function<void(int state, int detail, const void* param)>;

  enum State { FINISHED = 1, ERROR = 2, PREPARING = 10, TRANSFERRING = 100, NOTIFICATION = 100 };

  // A detailed code is (state << 8) | n with n in 1-255, so `code >> 8` is its
  // state. Codes from 522 up in the ERROR range belong to each task class.
  enum DetailedState {
    FINISHED_SUCCESS = (FINISHED << 8) | 1,
    FINISHED_CANCEL = (FINISHED << 8) | 2,
    FINISHED_ERROR = (FINISHED << 8) | 3,
    ERROR_WRONG_API_KEY = (ERROR << 8) | 1,
    ERROR_SERVER_WRONG_PROTOCOL = (ERROR << 8) | 2,
    ERROR_SERVER_NETWORK = (ERROR << 8) | 3,
    ERROR_PROXY_AUTHENTICATION = (ERROR << 8) | 4,
  };

  struct Event {
    int state;
    int detail;
    const void* param;  // not owned; lives at least as long as the run
  };

  BaseTask();
  BaseTask(const BaseTask&) = delete;
  BaseTask& operator=(const BaseTask&) = delete;

  // The virtual operations, in their fixed slot order.
  /* 0 */ virtual const char* getDetailedStateName(int code);
  /* 1 */ virtual std::any getValue(int key);
  /* 2 */ virtual const void* getValuePointer(int key);
  /* 3 */ virtual void setOption(Option& option);
  /* 4 */ virtual void setAuthToken(AuthToken* token);
  /* 5 */ virtual bool requiresUser();
  /* 6 */ virtual void start();
  /* 7 */ virtual void wait();
  /* 8 */ virtual void cancel();
  /* 9 */ virtual bool isRunning();
  /* 10 */ virtual ~BaseTask();

 protected:
  /* 11 */ virtual void threadMain();
  /* 12 */ virtual bool execute();
  // The task's own exchange: the HTTP status of the deciding reply (200 is
  // success), a negative request result, or 0 after posting its own ERROR.
  /* 13 */ virtual int performRequest() = 0;

  // The request layer. Each returns a request result (ServerInfo::request).
  // sendRequest with an empty body, the reply thrown away.
  /* 14 */ virtual int request(const std::string& url);
  // sendRequest with an empty body.
  /* 15 */ virtual int request(const std::string& url, Json::Value& reply);
  // Each record writes its keys into `body`, in order (a later one wins), then sendRequest.
  /* 16 */ virtual int requestWithInfo(const std::string& url, Json::Value& body,
                                       const std::vector<BaseInfo*>& infos, Json::Value& reply);
  // Up to three attempts, with pauses of 1 and 2 s that a cancel cuts short;
  // a 2xx or 4xx reply is never tried again. 0 when cancelled before the first.
  /* 17 */ virtual int sendRequest(const std::string& url, Json::Value& body, Json::Value& reply);

 public:
  /* 18 */ virtual const char* getTaskName() = 0;

 protected:
  // Called by the dispatcher after the listener, for every event.
  /* 19 */ virtual void reportAnalytics(int state, int detail);

 public:
  // Set before start(); each run's dispatcher delivers to a copy taken when it
  // starts. It calls it with eventMutex held, so it must return promptly and must
  // not post events to this task.
  void setListener(Listener fn) { listener = std::move(fn); }

  // Held while a value of the task is copied out on another thread; the
  // worker assigns the values that getValue and getValuePointer answer under
  // it, so a read during a run sees the old value or the new one, whole.
  std::unique_lock<std::mutex> lockValues() { return std::unique_lock<std::mutex>(valueMutex); }

  // Any thread may post; it waits at most as long as the dispatcher holds the lock.
  void postEvent(int state, int detail, const void* param);
  // True while events wait for the dispatcher. Takes no lock and never waits.
  bool hasQueuedEvents() const { return queuedEventCount.load() > 0; }
  // Pauses n seconds, or less once the task is cancelled.
  void sleepSeconds(int n);
  bool isCanceled() const { return canceled.load(); }

  static void setApiKey(const char* key);
  static std::string getApiKey();
  static void setDebugCallbacks(DebugHook narrow, WideDebugHook wide);
  static void setAnalyticsCallback(AnalyticsHook hook);

 protected:
  // The API base URL followed by the path, and by "/a" and "/b" when given.
  // The pieces are already URL-encoded.
  std::string makeApiUrl(const char* path) const;
  std::string makeApiUrl(const char* path, const std::string& a) const;
  std::string makeApiUrl(const char* path, const std::string& a, const std::string& b) const;

  // Cancels the run (through the task's own cancel()) and joins both threads;
  // harmless when they already ended.
  void stopThreads();
  // True on this task's worker and dispatcher, where nothing may join them.
  bool onOwnThread() const;
  // The ERROR code for a request result that failed on the network, the proxy or
  // the protocol; 0 for every other result (a 4xx is the operation's own business).
  static int requestErrorCode(int result);

  ServerInfo serverInfo;
  Listener listener;
  std::atomic<bool> canceled{false};
  bool useProxy = false;
  std::string proxyUser;
  std::string proxyPassword;
  int64_t startTime = 0;  // ms since 1970-01-01 UTC, taken by start()
  std::thread worker;
  std::atomic<bool> running{false};
  std::string apiBaseUrl;
  std::thread dispatcher;
  std::deque<Event> events;
  std::mutex eventMutex;
  std::condition_variable eventCondition;
  std::atomic<int> queuedEventCount{0};
  std::mutex valueMutex;

 private:
  void dispatchEvents(const Listener& deliver);
  // Cancels the run the way a destructor does.
  void cancelForStop();
  // stopThreads() on the task's own worker or dispatcher.
  void stopFromOwnThread();
  void joinThread(std::thread& thread);

  // Wakes sleepSeconds() at a cancel.
  std::mutex cancelMutex;
  std::condition_variable cancelCondition;
};

}  // namespace Quorlen
