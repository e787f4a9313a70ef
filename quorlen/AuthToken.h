// "AuthToken": one engine credential record, which several tasks of one
// account may share. The tasks fill it (device id and password after the
// device's registration, user id and token after sign-in); the getters read a
// copy that the engine makes under the record's lock, so a running task may
// rewrite the record meanwhile.
#pragma once

#include <nan.h>

#include "FlatInterface.h"

namespace QuorlenModule {

class AuthToken : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);
  // The record behind `value`, or null when it is not an AuthToken.
  static ::AuthToken* tokenOf(v8::Local<v8::Value> value);

 private:
  explicit AuthToken(::AuthToken* token) : token_(token) {}
  ~AuthToken() override { authTokenDestroy(token_); }

  static void New(const Nan::FunctionCallbackInfo<v8::Value>& info);
  template <const char* (*get)(::AuthToken*)>
  static void Get(const Nan::FunctionCallbackInfo<v8::Value>& info);

  static Nan::Persistent<v8::Function> constructor_;
  static Nan::Persistent<v8::FunctionTemplate> template_;

  ::AuthToken* const token_;
};

}  // namespace QuorlenModule
