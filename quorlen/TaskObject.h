// "TaskObject": one engine task driven from JavaScript.
//
// Threads: the constructor, the methods and the destructor run on the loop
// thread. The engine calls onTaskEvent on the task's dispatcher thread; it
// copies what the listener needs, appends it under eventMutex_ and wakes the
// loop. One watcher thread at a time runs taskWait for the object (for "wait"
// and for the end of a started run), so taskWait never runs on two threads.
//
// Lifetime: from "start" (or a "wait") until the watcher has seen the task's
// end, the object holds a strong reference to itself and keeps the loop
// alive, so JavaScript may drop it while its task runs; a run started from
// the listener at the end of the one before keeps it. The destructor stops
// the task before it frees anything the task's threads use.
//
// Credentials and an option given while a run goes on wait for the next
// start: the run keeps the ones it started with, alive until it has ended.
#pragma once

#include <nan.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileState.h"
#include "FlatInterface.h"
#include "PushMyKeyInfo.h"

namespace QuorlenModule {

class TaskObject : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);

 private:
  // One event on its way to the loop thread, with copies of everything its
  // value is made from: the engine's views are rebuilt by later events.
  struct ListenerEvent {
    enum Value { kZero, kText, kWide, kFileList, kMyKey, kFile };
    int32_t state = 0;
    int32_t detailedState = 0;
    Value value = kZero;
    std::string text;
    std::wstring wide;
    std::vector<FileStateRecord> files;
    FileStateRecord file;
    PushMyKeyInfoRecord myKey;
  };

  // The two async handles live apart from the object: the loop uses them
  // until their close callbacks have run, which may be after the destructor.
  struct LoopHandles {
    uv_async_t eventAsync;
    uv_async_t waitAsync;
    int open = 2;
  };

  explicit TaskObject(TaskHandle* task);
  ~TaskObject() override;

  static void New(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void Start(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void Wait(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void Cancel(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void IsRunning(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SetAuth(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SetOption(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SetListener(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void Value(const Nan::FunctionCallbackInfo<v8::Value>& info);

  // Dispatcher thread.
  static void onTaskEvent(int state, int detailedState, const void* param, void* user);
  bool keepProgressEvent();
  // Loop thread.
  static void onTaskEventsAsync(uv_async_t* handle);
  static void onWaitDone(uv_async_t* handle);
  void deliverEvents();
  void listenToTask();
  // Hands the credentials and the option given last to the engine, unless a run goes on.
  void handOverSettings();
  void watchTask();
  void joinWatcher();

  LoopHandles* handles_;
  std::mutex eventMutex_;
  std::vector<ListenerEvent> events_;  // guarded by eventMutex_
  Nan::Persistent<v8::Value> listener_;
  // The credentials and the option handed to the engine: the task uses their
  // engine objects for as long as it lives, so they live as long as this object.
  Nan::Persistent<v8::Value> auth_;
  Nan::Persistent<v8::Value> option_;
  // Given while a run went on; handed over at the next start.
  Nan::Persistent<v8::Value> nextAuth_;
  Nan::Persistent<v8::Value> nextOption_;
  int64_t lastProgressTime_ = 0;  // ns since 1970 of the last kept progress event; dispatcher only
  TaskHandle* const task_;

  // Loop thread only, except ended_.
  std::thread watcher_;
  bool watching_ = false;
  bool kept_ = false;       // holds a strong reference to itself and keeps the loop alive
  bool listening_ = false;  // the engine calls onTaskEvent
  std::atomic<bool> ended_{false};
  std::vector<Nan::Persistent<v8::Value>*> waitCallbacks_;

  static Nan::Persistent<v8::Function> constructor_;
};

}  // namespace QuorlenModule
