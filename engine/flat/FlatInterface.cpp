// The flat interface apart from the creation functions: task control, values,
// options, credentials, names, file listing and the process-wide setters.
#include "flat/FlatInterface.h"

#include <string>
#include <vector>

#include "env/LocalDeviceInfo.h"
#include "env/LocationInfo.h"
#include "flat/EventTranslation.h"
#include "flat/FilePathListing.h"
#include "flat/FlatRegistries.h"
#include "task/BaseTask.h"

namespace {

Quorlen::TaskHandle* findTask(const ::TaskHandle* handle) {
  return Quorlen::taskRegistry().find(handle);
}

}  // namespace

extern "C" {

const char* engineStateName(unsigned state) { return Quorlen::publicStateName(state); }

const char* engineDetailedStateName(unsigned detail) {
  return Quorlen::publicDetailedStateName(detail);
}

void taskStart(::TaskHandle* handle) {
  if (Quorlen::TaskHandle* h = findTask(handle)) h->task().start();
}

void taskWait(::TaskHandle* handle) {
  if (Quorlen::TaskHandle* h = findTask(handle)) h->task().wait();
}

void taskCancel(::TaskHandle* handle) {
  if (Quorlen::TaskHandle* h = findTask(handle)) h->task().cancel();
}

bool taskIsRunning(::TaskHandle* handle) {
  Quorlen::TaskHandle* h = findTask(handle);
  return h && h->task().isRunning();
}

void taskSetAuth(::TaskHandle* handle, ::AuthToken* token) {
  Quorlen::TaskHandle* h = findTask(handle);
  Quorlen::AuthTokenHandle* record = Quorlen::authTokenRegistry().find(token);
  if (h && record) h->setAuthToken(&record->record());
}

void taskSetOption(::TaskHandle* handle, ::OptionValue* option) {
  Quorlen::TaskHandle* h = findTask(handle);
  Quorlen::OptionValue* value = Quorlen::taskOptionRegistry().find(option);
  if (h && value) h->setOption(*value);
}

void taskSetListener(::TaskHandle* handle, TaskListenerFn fn, void* user) {
  if (Quorlen::TaskHandle* h = findTask(handle)) h->setListener(fn, user);
}

void taskDestroy(::TaskHandle* handle) {
  // The handle's destructor stops the task before it frees anything the task uses.
  Quorlen::taskRegistry().remove(handle);
}

bool taskGetValue(::TaskHandle* handle, int channel, void** out) {
  Quorlen::TaskHandle* h = findTask(handle);
  return h && out && h->getValue(channel, out);
}

::OptionValue* optionCreate(void) {
  return Quorlen::toHandle<::OptionValue>(
      Quorlen::taskOptionRegistry().add(std::make_unique<Quorlen::OptionValue>()));
}

void optionDestroy(::OptionValue* option) { Quorlen::taskOptionRegistry().remove(option); }

void optionSetValue(::OptionValue* option, int key, const void* value) {
  if (Quorlen::OptionValue* o = Quorlen::taskOptionRegistry().find(option)) o->setByKey(key, value);
}

::AuthToken* authTokenCreate(void) {
  return Quorlen::toHandle<::AuthToken>(
      Quorlen::authTokenRegistry().add(std::make_unique<Quorlen::AuthTokenHandle>()));
}

::AuthToken* authTokenCreateWithDevice(const char* deviceId, const char* devicePassword) {
  if (!deviceId || !devicePassword) return nullptr;
  return Quorlen::toHandle<::AuthToken>(Quorlen::authTokenRegistry().add(
      std::make_unique<Quorlen::AuthTokenHandle>(deviceId, devicePassword)));
}

void authTokenDestroy(::AuthToken* token) { Quorlen::authTokenRegistry().remove(token); }

const char* authTokenGetDeviceId(::AuthToken* token) {
  Quorlen::AuthTokenHandle* t = Quorlen::authTokenRegistry().find(token);
  return t ? t->deviceId() : nullptr;
}

const char* authTokenGetDevicePassword(::AuthToken* token) {
  Quorlen::AuthTokenHandle* t = Quorlen::authTokenRegistry().find(token);
  return t ? t->devicePassword() : nullptr;
}

const char* authTokenGetUserId(::AuthToken* token) {
  Quorlen::AuthTokenHandle* t = Quorlen::authTokenRegistry().find(token);
  return t ? t->userId() : nullptr;
}

const char* authTokenGetToken(::AuthToken* token) {
  Quorlen::AuthTokenHandle* t = Quorlen::authTokenRegistry().find(token);
  return t ? t->accessToken() : nullptr;
}

FilePathList* engineGetAllFilePaths(const wchar_t** paths, unsigned count) {
  std::vector<std::wstring> given;
  for (unsigned i = 0; paths && i < count; ++i)
    if (paths[i]) given.emplace_back(paths[i]);
  return Quorlen::makeFilePathList(given);
}

void engineFreeFilePaths(FilePathList* list) { Quorlen::freeFilePathList(list); }

void engineSetApiKey(const char* key) { Quorlen::BaseTask::setApiKey(key); }

void engineSetDebugCallbacks(void (*log)(int level, const char* text),
                             void (*logWide)(int level, const wchar_t* text)) {
  Quorlen::DebugHook narrow;
  Quorlen::WideDebugHook wide;
  if (log) narrow = log;
  if (logWide) wide = logWide;
  Quorlen::BaseTask::setDebugCallbacks(std::move(narrow), std::move(wide));
}

void engineSetAnalyticsCallback(void (*fn)(const char* task, const char* event, const char* key,
                                           long value)) {
  Quorlen::AnalyticsHook hook;
  if (fn) hook = fn;
  Quorlen::BaseTask::setAnalyticsCallback(std::move(hook));
}

void engineSetLocalOsInfo(const char* osVersion, const char* language) {
  Quorlen::LocalDeviceInfo::setOsInfo(osVersion, language);
}

void engineSetLocalAppInfo(const char* appName, const char* appVersion) {
  Quorlen::LocalDeviceInfo::setAppInfo(appName, appVersion);
}

void engineSetLocalLocation(double latitude, double longitude) {
  Quorlen::LocationInfo::setHostLocation(latitude, longitude);
}

void engineSetStoredValueCallbacks(void (*set)(const char* name, const char* value),
                                   const char* (*get)(const char* name)) {
  Quorlen::OptionValue::setStoredValueCallbacks(set, get);
}

}  // extern "C"
