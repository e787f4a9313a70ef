// Readers and makers of the value kinds of the result classes' tables.
#pragma once

#include <nan.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "ModuleValues.h"

namespace QuorlenModule {

inline int32_t int32Of(v8::Local<v8::Value> value) { return static_cast<int32_t>(int64Of(value)); }
inline uint64_t count64Of(v8::Local<v8::Value> value) {
  return static_cast<uint64_t>(int64Of(value));
}
// A size given as a number: the fraction is dropped; NaN and negative sizes are 0.
inline uint64_t size64Of(v8::Local<v8::Value> value) {
  const double number = numberOf(value);
  if (!(number > 0)) return 0;
  if (number >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(number);
}
inline std::string bytesCopyOf(v8::Local<v8::Value> value) {
  if (!node::Buffer::HasInstance(value)) return std::string();
  return std::string(node::Buffer::Data(value), node::Buffer::Length(value));
}

inline v8::Local<v8::Value> numberValue(uint64_t value) {
  return Nan::New<v8::Number>(static_cast<double>(value));
}
inline v8::Local<v8::Value> int32Value(int32_t value) { return Nan::New<v8::Integer>(value); }
inline v8::Local<v8::Value> boolValue(bool value) { return Nan::New<v8::Boolean>(value); }
inline v8::Local<v8::Value> bufferValue(const std::string& bytes) {
  return Nan::CopyBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())).ToLocalChecked();
}

// Adds a value method that answers `get(record)`.
#define QUORLEN_VALUE_METHOD(tpl, Class, name, expression)                                  \
  Nan::SetPrototypeMethod(tpl, name, [](const Nan::FunctionCallbackInfo<v8::Value>& info) { \
    const auto& r = Class::of(info);                                                        \
    info.GetReturnValue().Set(expression);                                                  \
  })

}  // namespace QuorlenModule
