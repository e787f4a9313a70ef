// The shape shared by the six result classes: a wrapper that owns a record
// with its own copy of every value, a constructor kept for making instances
// from flat views, and value methods that read the record. Loop thread only.
#pragma once

#include <nan.h>

#include <utility>

namespace QuorlenModule {

template <class Record>
class ResultObject : public Nan::ObjectWrap {
 public:
  explicit ResultObject(Record record) : record_(std::move(record)) {}

  // The record behind a method call's holder.
  static const Record& of(const Nan::FunctionCallbackInfo<v8::Value>& info) {
    return Nan::ObjectWrap::Unwrap<ResultObject>(info.Holder())->record_;
  }

  // True when `value` is an instance made by the class's constructor.
  static bool holds(v8::Local<v8::Value> value) {
    return value->IsObject() && !templ().IsEmpty() && Nan::New(templ())->HasInstance(value);
  }
  static const Record& recordOf(v8::Local<v8::Value> value) {
    return Nan::ObjectWrap::Unwrap<ResultObject>(value.As<v8::Object>())->record_;
  }

  // The class's construction: `read` makes the record from the call's arguments.
  template <Record (*read)(const Nan::FunctionCallbackInfo<v8::Value>&)>
  static void construct(const Nan::FunctionCallbackInfo<v8::Value>& info) {
    if (!info.IsConstructCall()) {
      Nan::ThrowTypeError("Use the new operator");
      return;
    }
    auto* wrapper = new ResultObject(read(info));
    wrapper->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  // Starts the class's registration; the caller adds the value methods, then calls finish().
  static v8::Local<v8::FunctionTemplate> begin(const char* name, Nan::FunctionCallback construct) {
    v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(construct);
    tpl->SetClassName(Nan::New(name).ToLocalChecked());
    tpl->InstanceTemplate()->SetInternalFieldCount(1);
    templ().Reset(tpl);
    return tpl;
  }
  static void finish(v8::Local<v8::FunctionTemplate> tpl) {
    constructor().Reset(Nan::GetFunction(tpl).ToLocalChecked());
  }

  // A new instance from constructor arguments in the table's order.
  static v8::Local<v8::Object> make(int argc, v8::Local<v8::Value>* argv) {
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Function> ctor = Nan::New(constructor());
    return scope.Escape(Nan::NewInstance(ctor, argc, argv).ToLocalChecked());
  }

 private:
  static Nan::Persistent<v8::Function>& constructor() {
    static Nan::Persistent<v8::Function> kept;
    return kept;
  }
  static Nan::Persistent<v8::FunctionTemplate>& templ() {
    static Nan::Persistent<v8::FunctionTemplate> kept;
    return kept;
  }

  const Record record_;
};

// Argument i of a construction, undefined when the call has fewer.
inline v8::Local<v8::Value> argumentOf(const Nan::FunctionCallbackInfo<v8::Value>& info, int i) {
  return info[i];
}

}  // namespace QuorlenModule
