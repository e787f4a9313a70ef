#include "task/BaseTask.h"

#include <curl/curl.h>

#include <exception>

#include "env/BaseInfo.h"
#include "util/Clock.h"
#include "util/Settings.h"
#include "util/Text.h"

namespace Quorlen {

namespace {

// Set by the host at any time, read by every worker.
struct ApiKey {
  std::mutex mutex;
  std::string text;
};
ApiKey& processApiKey() {
  static ApiKey key;
  return key;
}

// Guards liveTaskCount and libcurl's global initialisation; never held with another lock.
std::mutex& liveTaskMutex() {
  static std::mutex mutex;
  return mutex;
}
int liveTaskCount = 0;

// What the dispatcher shares with a destructor that its listener runs: the
// queue's lock it holds, and whether the task is gone.
struct DispatchFrame {
  std::unique_lock<std::mutex>* lock;
  bool destroyed = false;
};

// The task whose worker or dispatcher this thread is (null on every other
// thread), and on a dispatcher its frame.
struct OwnThread {
  const BaseTask* task = nullptr;
  DispatchFrame* frame = nullptr;
};
thread_local OwnThread ownThread;

}  // namespace

BaseTask::BaseTask() : apiBaseUrl(Settings::apiUrl()) {
  serverInfo.ownerCanceled = &canceled;
  std::lock_guard<std::mutex> lock(liveTaskMutex());
  // libcurl is never cleaned up; its own counting keeps a repeated init harmless.
  if (liveTaskCount == 0) curl_global_init(CURL_GLOBAL_ALL);
  ++liveTaskCount;
}

BaseTask::~BaseTask() {
  stopThreads();
  std::lock_guard<std::mutex> lock(liveTaskMutex());
  --liveTaskCount;
}

const char* BaseTask::getDetailedStateName(int code) {
  switch (code) {
    case FINISHED: return "FINISHED";
    case ERROR: return "ERROR";
    case FINISHED_SUCCESS: return "FINISHED_SUCCESS";
    case FINISHED_CANCEL: return "FINISHED_CANCEL";
    case FINISHED_ERROR: return "FINISHED_ERROR";
    case ERROR_WRONG_API_KEY: return "ERROR_WRONG_API_KEY";
    case ERROR_SERVER_WRONG_PROTOCOL: return "ERROR_SERVER_WRONG_PROTOCOL";
    case ERROR_SERVER_NETWORK: return "ERROR_SERVER_NETWORK";
    case ERROR_PROXY_AUTHENTICATION: return "ERROR_PROXY_AUTHENTICATION";
    default: return "UNKNOWN";
  }
}

std::any BaseTask::getValue(int) { return std::any(); }

const void* BaseTask::getValuePointer(int) { return nullptr; }

void BaseTask::setOption(Option& option) {
  const std::string url = option.getApiUrl();
  if (!url.empty()) apiBaseUrl = url;
  useProxy = option.isProxyEnabled();
  proxyUser = option.getProxyUser();
  proxyPassword = option.getProxyPassword();
}

void BaseTask::setAuthToken(AuthToken*) {}

bool BaseTask::requiresUser() { return false; }

void BaseTask::start() {
  if (onOwnThread()) {
    // The thread that asks would have to join itself.
    printDebug("start() on the task's own thread is ignored\n");
    return;
  }
  if (isRunning()) return;
  // The threads of an earlier run have ended or are about to: join them, so that
  // no thread of this task outlives it.
  joinThread(dispatcher);
  joinThread(worker);
  running = true;
  canceled = false;
  startTime = currentTimeMillis();
  // The dispatcher first, so that no event waits for a dispatcher that does not
  // exist yet. Both are in place before either can take the queue's lock, so a
  // listener sees the whole task, even one that destroys it.
  std::lock_guard<std::mutex> lock(eventMutex);
  // The run's own copy of the listener, taken here: setListener on the
  // owner's thread never meets the dispatcher's reading of it, and a
  // listener that destroys the task still runs on something that exists.
  dispatcher = std::thread([this, deliver = listener] {
    ownThread.task = this;
    dispatchEvents(deliver);
  });
  worker = std::thread([this] {
    ownThread.task = this;
    threadMain();
  });
}

bool BaseTask::onOwnThread() const { return ownThread.task == this; }

void BaseTask::wait() {
  // A task cannot wait for itself; its owner's wait joins both threads.
  if (onOwnThread()) return;
  joinThread(worker);
  joinThread(dispatcher);
}

void BaseTask::cancel() {
  if (!isRunning()) return;
  printDebug("Call cancel()\n");
  canceled = true;
  serverInfo.cancel();
  std::lock_guard<std::mutex> lock(cancelMutex);
  cancelCondition.notify_all();
}

bool BaseTask::isRunning() { return running.load(); }

void BaseTask::threadMain() {
  bool ok = false;
  if (getApiKey().empty()) {
    postEvent(ERROR, ERROR_WRONG_API_KEY, nullptr);
  } else {
    try {
      ok = execute();
    } catch (const std::exception& e) {
      printDebugFormat(boost::format("task failed: %1%\n") % e.what());
    } catch (...) {
      printDebug("task failed\n");
    }
  }
  postEvent(FINISHED, canceled ? FINISHED_CANCEL : ok ? FINISHED_SUCCESS : FINISHED_ERROR, nullptr);
  {
    // Under the lock, so the dispatcher cannot miss the end between its test and its wait.
    std::lock_guard<std::mutex> lock(eventMutex);
    running = false;
  }
  eventCondition.notify_all();
}

int BaseTask::requestErrorCode(int result) {
  if ((result >= 500 && result <= 599) || result == -1) return ERROR_SERVER_NETWORK;
  if (result == -3) return ERROR_PROXY_AUTHENTICATION;
  if (result == -2) return ERROR_SERVER_WRONG_PROTOCOL;
  return 0;
}

bool BaseTask::execute() {
  const int r = performRequest();
  if (canceled) return r == 200;
  if (const int code = requestErrorCode(r)) postEvent(ERROR, code, nullptr);
  return r == 200;
}

int BaseTask::request(const std::string& url) {
  Json::Value body;
  Json::Value reply;
  return sendRequest(url, body, reply);
}

int BaseTask::request(const std::string& url, Json::Value& reply) {
  Json::Value body;
  return sendRequest(url, body, reply);
}

int BaseTask::requestWithInfo(const std::string& url, Json::Value& body,
                              const std::vector<BaseInfo*>& infos, Json::Value& reply) {
  for (BaseInfo* info : infos)
    if (info) info->toJson(body);
  return sendRequest(url, body, reply);
}

int BaseTask::sendRequest(const std::string& url, Json::Value& body, Json::Value& reply) {
  int result = 0;
  // An attempt whose reply has no body leaves `reply` alone: it must then be
  // what the caller gave, not the body of an attempt that failed before it.
  const Json::Value given = reply;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (canceled) return result;
    if (attempt > 0) {
      sleepSeconds(attempt);
      if (canceled) return result;
      reply = given;
    }
    serverInfo.apiKey = getApiKey();
    serverInfo.taskTime = startTime;
    if (useProxy) {
      serverInfo.useProxy = true;
      serverInfo.proxyUser = proxyUser;
      serverInfo.proxyPassword = proxyPassword;
    }
    result = serverInfo.request(url, body, reply, false);
    if ((result >= 200 && result <= 299) || (result >= 400 && result <= 499)) return result;
  }
  return result;
}

std::string BaseTask::makeApiUrl(const char* path) const { return apiBaseUrl + path; }

std::string BaseTask::makeApiUrl(const char* path, const std::string& a) const {
  return apiBaseUrl + path + "/" + a;
}

std::string BaseTask::makeApiUrl(const char* path, const std::string& a,
                                 const std::string& b) const {
  return apiBaseUrl + path + "/" + a + "/" + b;
}

void BaseTask::reportAnalytics(int state, int detail) {
  if (state != ERROR) return;
  const std::string name = toLowerAscii(getDetailedStateName(detail));
  reportAnalyticsEvent(getTaskName(), "task_error", name.c_str(), 0);
}

void BaseTask::postEvent(int state, int detail, const void* param) {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    events.push_back(Event{state, detail, param});
    ++queuedEventCount;
  }
  eventCondition.notify_one();
}

void BaseTask::sleepSeconds(int n) {
  if (n <= 0) return;
  std::unique_lock<std::mutex> lock(cancelMutex);
  cancelCondition.wait_for(lock, std::chrono::seconds(n), [this] { return canceled.load(); });
}

void BaseTask::dispatchEvents(const Listener& deliver) {
  std::unique_lock<std::mutex> lock(eventMutex);
  DispatchFrame frame{&lock};
  ownThread.frame = &frame;
  for (;;) {
    while (events.empty()) {
      // Only with an empty queue, so the FINISHED event is always delivered.
      if (!running) return;
      eventCondition.wait_for(lock, std::chrono::seconds(5));
    }
    // The whole batch under the lock: posts from other threads wait and follow it.
    while (!events.empty()) {
      const Event event = events.front();
      if (deliver) deliver(event.state, event.detail, event.param);
      if (frame.destroyed) return;  // nothing of the task is left to touch
      reportAnalytics(event.state, event.detail);
      if (frame.destroyed) return;
      events.pop_front();
      --queuedEventCount;
    }
  }
}

void BaseTask::stopThreads() {
  if (onOwnThread()) {
    stopFromOwnThread();
    return;
  }
  if (worker.joinable() || dispatcher.joinable()) cancelForStop();
  wait();
}

void BaseTask::cancelForStop() {
  // The task's own cancel first (the class being destroyed is still whole):
  // it also stops what a derived task waits on, such as a transfer's channels.
  cancel();
  canceled = true;
  serverInfo.cancel();
  std::lock_guard<std::mutex> lock(cancelMutex);
  cancelCondition.notify_all();
}

void BaseTask::stopFromOwnThread() {
  DispatchFrame* frame = ownThread.frame;
  if (frame == nullptr) {
    // The worker: whatever follows returns into a task that is gone.
    printDebug("A task is being destroyed by its own operation: not supported\n");
    cancelForStop();
    worker.detach();
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      running = false;
    }
    eventCondition.notify_all();
    joinThread(dispatcher);
  } else {
    // The listener (or an analytics hook) destroys its own task. The
    // dispatcher cannot be joined from here: end the run, let the worker
    // finish, and have the dispatcher return without touching the task again.
    printDebug(
        "A task is being destroyed from its own listener: its run is cancelled and its "
        "undelivered events are dropped\n");
    frame->lock->unlock();  // the worker may be waiting to post or to end
    cancelForStop();
    joinThread(worker);
    frame->destroyed = true;
    dispatcher.detach();
  }
  // Later calls of the destructors, and a task that the listener may create
  // at the same address, find this thread no longer the task's own.
  ownThread.task = nullptr;
}

void BaseTask::joinThread(std::thread& thread) {
  // Never the calling thread itself: wait() and start() refuse that before.
  if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return;
  thread.join();
}

void BaseTask::setApiKey(const char* key) {
  ApiKey& apiKey = processApiKey();
  std::lock_guard<std::mutex> lock(apiKey.mutex);
  apiKey.text = key ? key : "";
}

std::string BaseTask::getApiKey() {
  ApiKey& apiKey = processApiKey();
  std::lock_guard<std::mutex> lock(apiKey.mutex);
  return apiKey.text;
}

void BaseTask::setDebugCallbacks(DebugHook narrow, WideDebugHook wide) {
  setDebugHooks(std::move(narrow), std::move(wide));
}

void BaseTask::setAnalyticsCallback(AnalyticsHook hook) { setAnalyticsHook(std::move(hook)); }

}  // namespace Quorlen
