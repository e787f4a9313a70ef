/*
 * Wraps one engine task as a JavaScript object and brings its events and its end from other
 * threads to the loop thread. Engine events are copied into events_ on the dispatcher thread, and
 * an async wake-up lets deliverEvents turn the copies into JavaScript values. A watcher thread
 * blocks in taskWait and then wakes onWaitDone, which hands over pending settings, delivers the
 * last events and runs the wait callbacks. The flags watching_, kept_ and ended_ tie these paths
 * together: a watcher must be joined before the next one starts.
 */
#include "TaskObject.h"

#include <chrono>

#include "AuthToken.h"
#include "DeviceInfo.h"
#include "KeyInfo.h"
#include "ModuleValues.h"
#include "PushKeyInfo.h"
#include "TaskKinds.h"
#include "TaskOption.h"

namespace QuorlenModule {

Nan::Persistent<v8::Function> TaskObject::constructor_;

namespace {

TaskObject* holderOf(const Nan::FunctionCallbackInfo<v8::Value>& info);

// Progress events closer together than this are dropped.
constexpr int64_t kProgressSpacingNs = 10 * 1000 * 1000;

bool isProgress(int state, int detailedState) {
  return state == QUORLEN_STATE_TRANSFERRING &&
         (detailedState == QUORLEN_DETAILED_STATE_TRANSFERRING_ACTIVE ||
          detailedState == QUORLEN_DETAILED_STATE_TRANSFERRING_PASSIVE ||
          detailedState == QUORLEN_DETAILED_STATE_TRANSFERRING_SERVER);
}

// make runs at once for the indexes 0 to count - 1, so the lambdas below may hold plain pointers
// into engine or event data.
template <class Make>
v8::Local<v8::Array> arrayOf(uint32_t count, Make make) {
  v8::Local<v8::Array> array = Nan::New<v8::Array>(static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) Nan::Set(array, i, make(i));
  return array;
}

v8::Local<v8::Value> deviceArray(void* out) {
  const auto* list = static_cast<const DeviceInfoListView*>(out);
  if (!list) return Nan::New<v8::Array>(0);
  return arrayOf(list->count, [list](uint32_t i) { return newDeviceInfo(list->entries[i]); });
}

v8::Local<v8::Value> fileStateArray(const FileStateListView* list) {
  if (!list) return Nan::New<v8::Array>(0);
  return arrayOf(list->count, [list](uint32_t i) { return newFileState(list->entries[i]); });
}

}  // namespace

void TaskObject::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("TaskObject").ToLocalChecked());
  // ObjectWrap stores the C++ pointer in this field; Wrap in New and Unwrap in holderOf depend on
  // it.
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "start", Start);
  Nan::SetPrototypeMethod(tpl, "wait", Wait);
  Nan::SetPrototypeMethod(tpl, "cancel", Cancel);
  Nan::SetPrototypeMethod(tpl, "isRunning", IsRunning);
  Nan::SetPrototypeMethod(tpl, "setAuth", SetAuth);
  Nan::SetPrototypeMethod(tpl, "setOption", SetOption);
  Nan::SetPrototypeMethod(tpl, "setListener", SetListener);
  Nan::SetPrototypeMethod(tpl, "value", Value);
  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  constructor_.Reset(function);
  Nan::Set(exports, Nan::New("TaskObject").ToLocalChecked(), function);
}

// A null task is accepted: the object then exists, but its methods return without doing anything.
// The data pointers let the static callbacks find their object, so they are set before any thread
// that could wake a handle is started.
TaskObject::TaskObject(TaskHandle* task) : handles_(new LoopHandles), task_(task) {
  uv_async_init(uv_default_loop(), &handles_->waitAsync, onWaitDone);
  uv_async_init(uv_default_loop(), &handles_->eventAsync, onTaskEventsAsync);
  handles_->waitAsync.data = this;
  handles_->eventAsync.data = this;
  // Only a running task or a pending wait keeps the process alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(&handles_->waitAsync));
  uv_unref(reinterpret_cast<uv_handle_t*>(&handles_->eventAsync));
}

TaskObject::~TaskObject() {
  // Collected while its watcher runs: only at the host's teardown.
  if (watcher_.joinable()) watcher_.join();
  // Stops the task and waits for its threads: after this no engine thread
  // calls onTaskEvent with this object.
  if (task_) taskDestroy(task_);
  // The task may use the token and option objects until taskDestroy has returned, so their
  // references are dropped only now. Persistent handles do not reset themselves when destroyed.
  listener_.Reset();
  auth_.Reset();
  option_.Reset();
  nextAuth_.Reset();
  nextOption_.Reset();
  for (auto* callback : waitCallbacks_) {
    callback->Reset();
    delete callback;
  }
  // The close callbacks run on a later turn of the loop, when this object is gone, so they reach
  // the shared LoopHandles through data. open goes from 2 to 1 to 0, and the second callback frees
  // the memory that holds both handles.
  auto closed = [](uv_handle_t* handle) {
    auto* handles = static_cast<LoopHandles*>(handle->data);
    if (--handles->open == 0) delete handles;
  };
  handles_->waitAsync.data = handles_;
  handles_->eventAsync.data = handles_;
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->waitAsync), closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->eventAsync), closed);
}

void TaskObject::New(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info.IsConstructCall()) {
    std::vector<v8::Local<v8::Value>> argv;
    for (int i = 0; i < info.Length(); ++i) argv.push_back(info[i]);
    info.GetReturnValue().Set(
        Nan::NewInstance(Nan::New(constructor_), static_cast<int>(argv.size()), argv.data())
            .FromMaybe(v8::Local<v8::Object>()));
    return;
  }
  bool failed = false;
  // An unknown kind gives a null task without setting failed, so the object is still created,
  // around no task.
  TaskHandle* task = createEngineTask(info, failed);
  if (failed) return;  // a TypeError is pending
  auto* wrapper = new TaskObject(task);
  wrapper->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

// A watcher left from the previous run is joined first; then the listener and the settings are
// handed over, because listenToTask and handOverSettings do nothing during a run. watchTask comes
// after taskStart so that taskWait covers the new run.
void TaskObject::Start(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  if (taskIsRunning(self->task_)) return;
  // A watcher of the run before is about to see its end; the new run needs
  // the threads joined first, and only one thread may join them.
  if (self->watching_) self->joinWatcher();
  if (!self->listener_.IsEmpty()) self->listenToTask();
  self->handOverSettings();
  taskStart(self->task_);
  self->watchTask();
}

void TaskObject::Wait(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  // A second wait before the first has called back is queued behind it: one
  // watcher answers all of them.
  self->waitCallbacks_.push_back(new Nan::Persistent<v8::Value>(info[0]));
  if (!self->watching_) self->watchTask();
}

void TaskObject::Cancel(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (self->task_) taskCancel(self->task_);
}

void TaskObject::IsRunning(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (self->task_) info.GetReturnValue().Set(Nan::New<v8::Boolean>(taskIsRunning(self->task_)));
}

// The type is checked before storing so that handOverSettings can rely on tokenOf finding a token.
// During a run the value stays in nextAuth_, where a later call replaces it: of two tokens given
// in one run, only the second reaches the engine.
void TaskObject::SetAuth(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  if (!AuthToken::tokenOf(info[0])) return throwTypeError(0, "an AuthToken");
  self->nextAuth_.Reset(info[0]);
  self->handOverSettings();
}

void TaskObject::SetOption(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  if (!TaskOption::optionOf(info[0])) return throwTypeError(0, "a TaskOption");
  self->nextOption_.Reset(info[0]);
  self->handOverSettings();
}

void TaskObject::handOverSettings() {
  // A run reads its credentials and its option until its threads have ended:
  // replaced earlier, the objects it uses could be collected under it.
  if (taskIsRunning(task_) || (watching_ && !ended_.load())) return;
  Nan::HandleScope scope;
  // The engine gets the new object before auth_ lets go of the old one, so the token in use stays
  // referenced during the switch. The option below follows the same order.
  if (!nextAuth_.IsEmpty()) {
    v8::Local<v8::Value> auth = Nan::New(nextAuth_);
    taskSetAuth(task_, AuthToken::tokenOf(auth));
    auth_.Reset(auth);
    nextAuth_.Reset();
  }
  if (!nextOption_.IsEmpty()) {
    v8::Local<v8::Value> option = Nan::New(nextOption_);
    taskSetOption(task_, TaskOption::optionOf(option));
    option_.Reset(option);
    nextOption_.Reset();
  }
}

// listener_ is touched on the loop thread only and needs no lock. Events still queued when it is
// replaced go to the new function.
void TaskObject::SetListener(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  self->listener_.Reset(info[0]);
  self->listenToTask();
}

void TaskObject::listenToTask() {
  // The engine's listener is this object for as long as it lives: a later
  // listener only replaces the function that it calls. Replaced while the
  // task runs, the engine's listener would be freed under its dispatcher;
  // a first listener given then is handed over at the next start.
  if (listening_ || taskIsRunning(task_)) return;
  listening_ = true;
  taskSetListener(task_, onTaskEvent, this);
}

void TaskObject::Value(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  TaskObject* self = holderOf(info);
  if (!self->task_) return;
  const int channel = intOf(info[0]);
  void* out = nullptr;
  // When the engine has no value, the second argument comes back as the caller's default.
  if (!taskGetValue(self->task_, channel, &out)) {
    info.GetReturnValue().Set(info[1]);
    return;
  }
  // Stays empty for an unknown channel and for a null record in 9, 14 and 19, and JavaScript then
  // sees undefined. The list channels 1, 6, 7, 10 and 12 turn null into an empty array instead.
  v8::Local<v8::Value> result;
  switch (channel) {
    case 0: result = wideString(static_cast<const wchar_t*>(out)); break;
    case 1:
    case 12: result = fileStateArray(static_cast<const FileStateListView*>(out)); break;
    case 2:
    case 3:
    case 13: result = utf8String(static_cast<const char*>(out)); break;
    case 4:
    case 8:
    case 11:
    case 15:
    case 16:
    case 17:
    case 18:
      // These channels carry the number in the pointer itself, so out is converted and not
      // dereferenced: a pointer value of 0x5 becomes 5.
      result = Nan::New<v8::Integer>(static_cast<int32_t>(reinterpret_cast<intptr_t>(out)));
      break;
    case 6:
    case 7:
    case 10: result = deviceArray(out); break;
    case 9:
      if (out) result = newPushKeyInfo(*static_cast<const PushKeyInfoView*>(out));
      break;
    case 14:
      if (out) result = newKeyInfo(*static_cast<const KeyInfoView*>(out));
      break;
    case 19:
      if (const auto* list = static_cast<const KeyInfoListView*>(out))
        result = arrayOf(list->count, [list](uint32_t i) { return newKeyInfo(list->entries[i]); });
      break;
    default: break;
  }
  if (!result.IsEmpty()) info.GetReturnValue().Set(result);
}

// The spacing counts from the last event kept, not the last one seen. Of events at 100, 104, 112
// and 118 ms, 100 is kept, 104 dropped, 112 kept (12 ms after 100) and 118 dropped (6 ms after
// 112).
bool TaskObject::keepProgressEvent() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t since = now - lastProgressTime_;
  // A clock that went back gives a negative difference: the event is kept.
  if (since >= 0 && since < kProgressSpacingNs) return false;
  lastProgressTime_ = now;
  return true;
}

// Runs off the loop thread, where V8 must not be used, so param is copied into plain C++ members.
// Progress is filtered before any copying is done.
void TaskObject::onTaskEvent(int state, int detailedState, const void* param, void* user) {
  auto* self = static_cast<TaskObject*>(user);
  if (isProgress(state, detailedState) && !self->keepProgressEvent()) return;
  ListenerEvent event;
  event.state = state;
  event.detailedState = detailedState;
  switch (detailedState) {
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_DEVICE_ID:
      event.value = ListenerEvent::kText;
      event.text = param ? static_cast<const char*>(param) : "";
      break;
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY:
    case QUORLEN_DETAILED_STATE_NOTIFICATION_RECEIVE_KEY:
    case QUORLEN_DETAILED_STATE_NOTIFICATION_RECEIVE_KEY_REALTIME:
    case QUORLEN_DETAILED_STATE_NOTIFICATION_PEER_RECEIVE_COMPLETEED:
      event.value = ListenerEvent::kWide;
      event.wide = param ? static_cast<const wchar_t*>(param) : L"";
      break;
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_FILE_LIST:
      event.value = ListenerEvent::kFileList;
      if (const auto* list = static_cast<const FileStateListView*>(param)) {
        event.files.reserve(list->count);
        for (uint32_t i = 0; i < list->count; ++i)
          event.files.push_back(copyFileState(list->entries[i]));
      }
      break;
    case QUORLEN_DETAILED_STATE_NOTIFICATION_UPDATE_MYKEY:
      // Without a record the value stays kZero, and the listener receives the number 0.
      if (param) {
        event.value = ListenerEvent::kMyKey;
        event.myKey = copyMyKeyUpdate(*static_cast<const MyKeyUpdateView*>(param));
      }
      break;
    default:
      if (state == QUORLEN_STATE_TRANSFERRING && param) {
        event.value = ListenerEvent::kFile;
        event.file = copyFileState(*static_cast<const FileStateView*>(param));
      }
      break;
  }
  // The event is queued before the wake-up is sent. libuv may merge several sends into one
  // callback, so deliverEvents takes the whole queue and not one event.
  std::lock_guard<std::mutex> lock(self->eventMutex_);
  self->events_.push_back(std::move(event));
  uv_async_send(&self->handles_->eventAsync);
}

void TaskObject::onTaskEventsAsync(uv_async_t* handle) {
  static_cast<TaskObject*>(handle->data)->deliverEvents();
}

void TaskObject::deliverEvents() {
  Nan::HandleScope scope;
  std::vector<ListenerEvent> taken;
  {
    // The lock covers only the swap, so the dispatcher can go on queuing while JavaScript runs.
    std::lock_guard<std::mutex> lock(eventMutex_);
    taken.swap(events_);
  }
  // With no listener the events just taken are discarded, not saved for one set later.
  if (taken.empty() || listener_.IsEmpty()) return;
  // Keeps this object alive while its listener runs, whatever the listener drops.
  v8::Local<v8::Object> self = handle();
  for (const ListenerEvent& event : taken) {
    v8::Local<v8::Value> value;
    switch (event.value) {
      case ListenerEvent::kText: value = utf8String(event.text); break;
      case ListenerEvent::kWide: value = wideString(event.wide); break;
      case ListenerEvent::kFileList:
        value = arrayOf(static_cast<uint32_t>(event.files.size()),
                        [&event](uint32_t i) { return newFileState(event.files[i]); });
        break;
      case ListenerEvent::kMyKey: value = newPushMyKeyInfo(event.myKey); break;
      case ListenerEvent::kFile: value = newFileState(event.file); break;
      case ListenerEvent::kZero: value = Nan::New<v8::Integer>(0); break;
    }
    v8::Local<v8::Value> argv[] = {Nan::New<v8::Integer>(event.state),
                                   Nan::New<v8::Integer>(event.detailedState), value};
    // listener_ is looked up again for each event, so a listener that replaces itself hands the
    // rest of the batch to its successor.
    callBack("quorlen:task", Nan::New(listener_), 3, argv);
  }
  (void)self;
}

void TaskObject::watchTask() {
  if (watching_) return;
  watching_ = true;
  ended_ = false;
  // kept_ can outlast one watcher: when start() joins one and begins the next, the first reference
  // is reused, so Ref stays paired with the one Unref in onWaitDone.
  if (!kept_) {
    kept_ = true;
    Ref();
    uv_ref(reinterpret_cast<uv_handle_t*>(&handles_->waitAsync));
  }
  // The thread holds plain pointers into the object; they stay valid because the destructor joins
  // it before the members go away.
  TaskHandle* task = task_;
  uv_async_t* done = &handles_->waitAsync;
  std::atomic<bool>* ended = &ended_;
  watcher_ = std::thread([task, done, ended] {
    taskWait(task);
    // Must precede the wake-up: onWaitDone ignores a call that finds ended_ false, so in the other
    // order the only wake-up could be lost and the object would stay kept.
    ended->store(true);
    uv_async_send(done);
  });
}

// Blocks the loop thread until taskWait has returned. The thread must be joinable, so callers test
// watching_ first.
void TaskObject::joinWatcher() {
  watcher_.join();
  watching_ = false;
}

void TaskObject::onWaitDone(uv_async_t* handle) {
  auto* self = static_cast<TaskObject*>(handle->data);
  // A wake-up of a watcher that start() has joined already, while a newer one runs.
  if (self->watching_ && !self->ended_.load()) return;
  if (self->watching_) self->joinWatcher();
  Nan::HandleScope scope;
  v8::Local<v8::Object> keep = self->handle();
  self->handOverSettings();
  // The task's last events reach the listener before any wait callback.
  self->deliverEvents();
  // Taken out before they are called, so a wait() made inside a callback is queued for the next
  // watcher and not run in this loop.
  std::vector<Nan::Persistent<v8::Value>*> callbacks;
  callbacks.swap(self->waitCallbacks_);
  // The listener may have started the next run on FINISHED: its watcher
  // keeps the object.
  if (self->kept_ && !self->watching_) {
    self->kept_ = false;
    uv_unref(reinterpret_cast<uv_handle_t*>(&self->handles_->waitAsync));
    self->Unref();
  }
  // The strong reference may be gone by now, and keep holds the object until the loop is done. A
  // callback may call start(), which takes a new reference.
  for (auto* callback : callbacks) {
    callBack("quorlen:wait", Nan::New(*callback), 0, nullptr);
    callback->Reset();
    delete callback;
  }
  (void)keep;
}

namespace {

TaskObject* holderOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return Nan::ObjectWrap::Unwrap<TaskObject>(info.Holder());
}

}  // namespace

}  // namespace QuorlenModule
