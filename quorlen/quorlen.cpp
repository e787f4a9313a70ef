// The Node module "quorlen": its registration, the ten module functions and
// the stored-value pair handed to the engine. Everything here runs on the
// host's loop thread, except the stored-value pair (engine threads).
#include <nan.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AuthToken.h"
#include "ContextFiles.h"
#include "DeviceInfo.h"
#include "FileState.h"
#include "FlatInterface.h"
#include "KeyFileInfo.h"
#include "KeyInfo.h"
#include "ModuleEventQueue.h"
#include "ModuleValues.h"
#include "PushKeyInfo.h"
#include "PushMyKeyInfo.h"
#include "TaskObject.h"
#include "TaskOption.h"

namespace QuorlenModule {

namespace {

// The engine's store of named values (the link-sharing download's tokens),
// in memory for the life of the process. Tasks reach it from their worker
// threads, several at once.
std::mutex storedMutex;
std::map<std::string, std::string> storedValues;

void setStoredValue(const char* name, const char* value) {
  if (!name || !value) return;
  std::lock_guard<std::mutex> lock(storedMutex);
  storedValues[name] = value;
}

const char* getStoredValue(const char* name) {
  // The engine copies the answer at once; a copy per thread keeps it intact
  // while another thread sets the same name.
  thread_local std::string answer;
  std::lock_guard<std::mutex> lock(storedMutex);
  auto found = name ? storedValues.find(name) : storedValues.end();
  answer = found == storedValues.end() ? std::string() : found->second;
  return answer.c_str();
}

bool enough(const Nan::FunctionCallbackInfo<v8::Value>& info, int count) {
  if (info.Length() >= count) return true;
  throwWrongArguments();
  return false;
}

void SetApiKey(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 1)) return;
  engineSetApiKey(textOf(info[0]).c_str());
}

void SetDebugCallback(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  setDebugCallback(info[0]);
}

void SetAnalyticsCallback(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  setAnalyticsCallback(info[0]);
}

void SetLocalOsInfo(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 2)) return;
  engineSetLocalOsInfo(textOf(info[0]).c_str(), textOf(info[1]).c_str());
}

void SetLocalAppInfo(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 2)) return;
  engineSetLocalAppInfo(textOf(info[0]).c_str(), textOf(info[1]).c_str());
}

void SetLocalLocation(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 2)) return;
  engineSetLocalLocation(numberOf(info[0]), numberOf(info[1]));
}

template <const char* (*name)(unsigned)>
void StateName(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 1)) return;
  // Negative numbers are outside every range, as their unsigned form is.
  info.GetReturnValue().Set(utf8String(name(static_cast<unsigned>(intOf(info[0])))));
}

void GetAllFilePaths(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!enough(info, 2)) return;
  std::vector<std::wstring> paths;
  if (!wideListOf(info[0], 0, paths)) return;
  listFilePaths(std::move(paths), info[1]);
}

void WriteContextExtraFiles(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  ContextFilesJob job;
  job.folder = utf8ToWide(textOf(info[0]));
  std::vector<std::string> names;
  if (!textListOf(info[1], 1, names)) return;
  if (!info[2]->IsArray()) return throwTypeError(2, "an array");
  v8::Local<v8::Array> values = info[2].As<v8::Array>();
  for (uint32_t i = 0; i < names.size(); ++i) {
    v8::Local<v8::Value> value =
        Nan::Get(values, i).FromMaybe(v8::Local<v8::Value>(Nan::Undefined()));
    job.entries.push_back({names[i], wideOf(value)});
  }
  writeContextFilesLater(std::move(job));
}

void setFunction(v8::Local<v8::Object> exports, const char* name, Nan::FunctionCallback fn) {
  Nan::Set(exports, Nan::New(name).ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(fn)).ToLocalChecked());
}

}  // namespace

NAN_MODULE_INIT(initModule) {
  startModuleEventQueue();
  setFunction(target, "setApiKey", SetApiKey);
  setFunction(target, "setDebugCallback", SetDebugCallback);
  setFunction(target, "setAnalyticsCallback", SetAnalyticsCallback);
  setFunction(target, "setLocalOsInfo", SetLocalOsInfo);
  setFunction(target, "setLocalAppInfo", SetLocalAppInfo);
  setFunction(target, "setLocalLocation", SetLocalLocation);
  setFunction(target, "stateToString", StateName<engineStateName>);
  setFunction(target, "detailedStateToString", StateName<engineDetailedStateName>);
  setFunction(target, "getAllFilePaths", GetAllFilePaths);
  setFunction(target, "writeContextExtraFiles", WriteContextExtraFiles);
  AuthToken::Init(target);
  TaskOption::Init(target);
  TaskObject::Init(target);
  registerFileState();
  registerDeviceInfo();
  registerKeyInfo();
  registerKeyFileInfo();
  registerPushKeyInfo();
  registerPushMyKeyInfo();
  engineSetStoredValueCallbacks(setStoredValue, getStoredValue);
}

}  // namespace QuorlenModule

NODE_MODULE(quorlen, QuorlenModule::initModule)
