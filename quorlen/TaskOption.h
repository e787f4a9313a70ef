// "TaskOption": one engine option object, filled key by key from JavaScript.
// The host keeps it referenced while the tasks it was given to run.
#pragma once

#include <nan.h>

#include "FlatInterface.h"

namespace QuorlenModule {

class TaskOption : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);
  // The option behind `value`, or null when it is not a TaskOption.
  static OptionValue* optionOf(v8::Local<v8::Value> value);

 private:
  TaskOption() : option_(optionCreate()) {}
  ~TaskOption() override { optionDestroy(option_); }

  static void New(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SetValue(const Nan::FunctionCallbackInfo<v8::Value>& info);

  static Nan::Persistent<v8::Function> constructor_;
  static Nan::Persistent<v8::FunctionTemplate> template_;

  OptionValue* const option_;
};

}  // namespace QuorlenModule
