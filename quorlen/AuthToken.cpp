#include "AuthToken.h"

#include "ModuleValues.h"

namespace QuorlenModule {

Nan::Persistent<v8::Function> AuthToken::constructor_;
Nan::Persistent<v8::FunctionTemplate> AuthToken::template_;

void AuthToken::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("AuthToken").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "deviceId", Get<authTokenGetDeviceId>);
  Nan::SetPrototypeMethod(tpl, "devicePassword", Get<authTokenGetDevicePassword>);
  Nan::SetPrototypeMethod(tpl, "userId", Get<authTokenGetUserId>);
  Nan::SetPrototypeMethod(tpl, "token", Get<authTokenGetToken>);
  template_.Reset(tpl);
  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  constructor_.Reset(function);
  Nan::Set(exports, Nan::New("AuthToken").ToLocalChecked(), function);
}

::AuthToken* AuthToken::tokenOf(v8::Local<v8::Value> value) {
  if (!value->IsObject() || !Nan::New(template_)->HasInstance(value)) return nullptr;
  return Nan::ObjectWrap::Unwrap<AuthToken>(value.As<v8::Object>())->token_;
}

void AuthToken::New(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info.IsConstructCall()) {
    v8::Local<v8::Value> argv[] = {info[0], info[1]};
    info.GetReturnValue().Set(
        Nan::NewInstance(Nan::New(constructor_), 2, argv).FromMaybe(v8::Local<v8::Object>()));
    return;
  }
  const std::string deviceId = textOf(info[0]);
  const std::string devicePassword = textOf(info[1]);
  ::AuthToken* token = !deviceId.empty() && !devicePassword.empty()
                           ? authTokenCreateWithDevice(deviceId.c_str(), devicePassword.c_str())
                           : authTokenCreate();
  auto* wrapper = new AuthToken(token);
  wrapper->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

template <const char* (*get)(::AuthToken*)>
void AuthToken::Get(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  ::AuthToken* token = Nan::ObjectWrap::Unwrap<AuthToken>(info.Holder())->token_;
  info.GetReturnValue().Set(utf8String(get(token)));
}

}  // namespace QuorlenModule
