#include "ModuleEventQueue.h"

#include <uv.h>

#include <memory>
#include <mutex>
#include <thread>

#include "FlatInterface.h"
#include "KeyFileInfo.h"
#include "ModuleValues.h"

namespace QuorlenModule {

namespace {

struct ModuleEvent {
  enum Type { kLog = 0, kAnalytics = 1, kFileListing = 2 };
  Type type = kLog;
  int32_t level = 0;
  std::string text;  // the log line
  std::string taskName, event, key;
  int64_t value = 0;               // byte counts and speeds pass 2^31
  FilePathList* result = nullptr;  // owned until dispatched
  std::thread worker;
};

struct Queue {
  std::mutex mutex;
  std::vector<std::unique_ptr<ModuleEvent>> events;  // guarded by mutex
};

// Never destroyed, like the engine's hooks: at exit it may still hold an
// undelivered listing, whose worker thread a destruction would have to end,
// and task threads may still log into it.
Queue& queue() {
  static auto* queue = new Queue;
  return *queue;
}
uv_async_t moduleAsync;
// Listings whose result has not been dispatched; while there are any, the
// handle keeps the loop alive. Loop thread only.
int pendingListings = 0;

Nan::Persistent<v8::Value> debugCallback;
Nan::Persistent<v8::Value> analyticsCallback;
Nan::Persistent<v8::Value> filePathsCallback;

void append(std::unique_ptr<ModuleEvent> event) {
  std::lock_guard<std::mutex> lock(queue().mutex);
  queue().events.push_back(std::move(event));
  uv_async_send(&moduleAsync);
}

void dispatch(ModuleEvent& event) {
  switch (event.type) {
    case ModuleEvent::kLog: {
      v8::Local<v8::Value> argv[] = {Nan::New<v8::Integer>(event.level), utf8String(event.text)};
      callBack("quorlen:log", Nan::New(debugCallback), 2, argv);
      break;
    }
    case ModuleEvent::kAnalytics: {
      v8::Local<v8::Value> argv[] = {utf8String(event.taskName), utf8String(event.event),
                                     utf8String(event.key),
                                     Nan::New<v8::Number>(static_cast<double>(event.value))};
      callBack("quorlen:analytics", Nan::New(analyticsCallback), 4, argv);
      break;
    }
    case ModuleEvent::kFileListing: {
      v8::Local<v8::Array> files;
      if (event.result && event.result->count > 0) {
        files = Nan::New<v8::Array>(static_cast<int>(event.result->count));
        for (uint32_t i = 0; i < event.result->count; ++i)
          Nan::Set(files, i, newKeyFileInfo(event.result->entries[i]));
      }
      engineFreeFilePaths(event.result);
      event.result = nullptr;
      event.worker.join();
      if (--pendingListings == 0) uv_unref(reinterpret_cast<uv_handle_t*>(&moduleAsync));
      v8::Local<v8::Value> argv[] = {files};
      callBack("quorlen:filepaths", Nan::New(filePathsCallback), files.IsEmpty() ? 0 : 1, argv);
      break;
    }
  }
}

void onModuleEvents(uv_async_t*) {
  Nan::HandleScope scope;
  std::vector<std::unique_ptr<ModuleEvent>> taken;
  {
    std::lock_guard<std::mutex> lock(queue().mutex);
    taken.swap(queue().events);
  }
  for (auto& event : taken)
    if (event) dispatch(*event);
}

void runFilePathsJob(std::vector<std::wstring> paths, ModuleEvent* event) {
  std::vector<const wchar_t*> pointers = pointersOf(paths);
  event->result = engineGetAllFilePaths(pointers.data(), static_cast<unsigned>(pointers.size()));
  append(std::unique_ptr<ModuleEvent>(event));
}

}  // namespace

void startModuleEventQueue() {
  uv_async_init(uv_default_loop(), &moduleAsync, onModuleEvents);
  // Log and analytics events do not keep the process alive; listings do.
  uv_unref(reinterpret_cast<uv_handle_t*>(&moduleAsync));
}

void setDebugCallback(v8::Local<v8::Value> callback) {
  debugCallback.Reset(callback);
  engineSetDebugCallbacks(onEngineLog, nullptr);
}

void setAnalyticsCallback(v8::Local<v8::Value> callback) {
  analyticsCallback.Reset(callback);
  engineSetAnalyticsCallback(onEngineAnalytics);
}

void listFilePaths(std::vector<std::wstring> paths, v8::Local<v8::Value> callback) {
  filePathsCallback.Reset(callback);
  if (pendingListings++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(&moduleAsync));
  auto event = std::make_unique<ModuleEvent>();
  event->type = ModuleEvent::kFileListing;
  ModuleEvent* raw = event.release();
  // The worker hands the event to the queue; the dispatch joins the worker.
  raw->worker = std::thread(runFilePathsJob, std::move(paths), raw);
}

void onEngineLog(int level, const char* text) {
  auto event = std::make_unique<ModuleEvent>();
  event->type = ModuleEvent::kLog;
  event->level = level;
  event->text = text ? text : "";
  append(std::move(event));
}

void onEngineAnalytics(const char* taskName, const char* event, const char* key, long value) {
  auto record = std::make_unique<ModuleEvent>();
  record->type = ModuleEvent::kAnalytics;
  record->taskName = taskName ? taskName : "";
  record->event = event ? event : "";
  record->key = key ? key : "";
  record->value = value;
  append(std::move(record));
}

}  // namespace QuorlenModule
