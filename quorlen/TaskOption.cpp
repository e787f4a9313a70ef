/*
 * Exposes an engine option object to JavaScript and converts the values given to it into the C++
 * type that goes with their key. The wrapper owns the option from construction to collection, and
 * TaskObject borrows the pointer through optionOf, so the JavaScript object has to stay referenced
 * while a task uses it.
 */
#include "TaskOption.h"

#include "ModuleValues.h"

namespace QuorlenModule {

Nan::Persistent<v8::Function> TaskOption::constructor_;
Nan::Persistent<v8::FunctionTemplate> TaskOption::template_;

void TaskOption::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("TaskOption").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "setValue", SetValue);
  template_.Reset(tpl);
  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  constructor_.Reset(function);
  Nan::Set(exports, Nan::New("TaskOption").ToLocalChecked(), function);
}

// The template check comes before Unwrap, which would otherwise read an internal field that a
// foreign object does not have.
OptionValue* TaskOption::optionOf(v8::Local<v8::Value> value) {
  if (!value->IsObject() || !Nan::New(template_)->HasInstance(value)) return nullptr;
  return Nan::ObjectWrap::Unwrap<TaskOption>(value.As<v8::Object>())->option_;
}

void TaskOption::New(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info.IsConstructCall()) {
    info.GetReturnValue().Set(
        Nan::NewInstance(Nan::New(constructor_), 0, nullptr).FromMaybe(v8::Local<v8::Object>()));
    return;
  }
  auto* wrapper = new TaskOption();
  wrapper->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

void TaskOption::SetValue(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  OptionValue* option = Nan::ObjectWrap::Unwrap<TaskOption>(info.Holder())->option_;
  const int key = intOf(info[0]);
  // optionSetValue receives a bare pointer, so the key decides what it points to: narrow text,
  // wide text, a 32-bit integer or a bool. A new key must join the group of its type; the locals
  // live until the call has returned.
  switch (key) {
    case OPTION_API_URL:
    case OPTION_REGION:
    case OPTION_PUSH_ID:
    case OPTION_PUSH_URL: {
      const std::string text = textOf(info[1]);
      optionSetValue(option, key, text.c_str());
      break;
    }
    case OPTION_PROFILE_NAME:
    case OPTION_DOWNLOAD_PATH: {
      const std::wstring text = wideOf(info[1]);
      optionSetValue(option, key, text.c_str());
      break;
    }
    case OPTION_TIMEOUT:
    case OPTION_SECURE: {
      const int32_t number = intOf(info[1]);
      optionSetValue(option, key, &number);
      break;
    }
    case OPTION_PARALLEL_TRANSFER:
    case OPTION_RENAME_ON_CONFLICT:
    case OPTION_KEEP_FILE_TIME: {
      const bool flag = boolOf(info[1]);
      optionSetValue(option, key, &flag);
      break;
    }
    default: break;  // the proxy keys and unknown keys are not reachable from JavaScript
  }
}

}  // namespace QuorlenModule
