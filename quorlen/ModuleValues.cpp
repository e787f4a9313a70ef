#include "ModuleValues.h"

#include <limits>

#include "util/Text.h"

namespace QuorlenModule {

const char* const kConversionFailed = "<string conversion failed>";

std::wstring utf8ToWide(const std::string& text) { return Quorlen::fromUtf8(text); }

std::string wideToUtf8(const std::wstring& text) { return Quorlen::toUtf8(text); }

namespace {

// The script engine's string form of the value; false when it has none (a
// Symbol, a toString that throws), the exception then taken and dropped.
bool stringOf(v8::Local<v8::Value> value, v8::Local<v8::String>& string) {
  Nan::TryCatch failure;
  return Nan::To<v8::String>(value).ToLocal(&string);
}

}  // namespace

std::string textOf(v8::Local<v8::Value> value) {
  v8::Local<v8::String> string;
  if (!stringOf(value, string)) return kConversionFailed;
  Nan::Utf8String text(string);
  return std::string(*text, text.length());
}

std::wstring wideOf(v8::Local<v8::Value> value) {
  v8::Local<v8::String> string;
  if (!stringOf(value, string)) return utf8ToWide(kConversionFailed);
  std::vector<uint16_t> units(string->Length());
  string->Write(v8::Isolate::GetCurrent(), units.data(), 0, static_cast<int>(units.size()),
                v8::String::NO_NULL_TERMINATION);
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      out.push_back(
          static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(unit));  // a lone surrogate stays one unit
    }
  }
  return out;
}

int32_t intOf(v8::Local<v8::Value> value) { return Nan::To<int32_t>(value).FromMaybe(0); }

int64_t int64Of(v8::Local<v8::Value> value) { return Nan::To<int64_t>(value).FromMaybe(0); }

double numberOf(v8::Local<v8::Value> value) {
  return Nan::To<double>(value).FromMaybe(std::numeric_limits<double>::quiet_NaN());
}

bool boolOf(v8::Local<v8::Value> value) { return Nan::To<bool>(value).FromMaybe(false); }

v8::Local<v8::String> utf8String(const std::string& text) {
  return Nan::New(text.data(), static_cast<int>(text.size())).ToLocalChecked();
}

v8::Local<v8::String> utf8String(const char* text) {
  return utf8String(std::string(text ? text : ""));
}

v8::Local<v8::String> wideString(const std::wstring& text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code > 0x10FFFF ? 0xFFFD : code));
    }
  }
  return v8::String::NewFromTwoByte(v8::Isolate::GetCurrent(), units.data(),
                                    v8::NewStringType::kNormal, static_cast<int>(units.size()))
      .ToLocalChecked();
}

v8::Local<v8::String> wideString(const wchar_t* text) {
  return wideString(std::wstring(text ? text : L""));
}

namespace {

template <class Text, class Read>
bool listOf(v8::Local<v8::Value> value, int argument, std::vector<Text>& out, Read read) {
  if (!value->IsArray()) {
    throwTypeError(argument, "an array");
    return false;
  }
  v8::Local<v8::Array> array = value.As<v8::Array>();
  const uint32_t length = array->Length();
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i)
    out.push_back(read(Nan::Get(array, i).FromMaybe(v8::Local<v8::Value>(Nan::Undefined()))));
  return true;
}

}  // namespace

bool textListOf(v8::Local<v8::Value> value, int argument, std::vector<std::string>& out) {
  return listOf(value, argument, out, textOf);
}

bool wideListOf(v8::Local<v8::Value> value, int argument, std::vector<std::wstring>& out) {
  return listOf(value, argument, out, wideOf);
}

bool bytesOf(v8::Local<v8::Value> value, int argument, Bytes& out) {
  out = Bytes();
  if (!value->IsObject()) return true;
  if (!node::Buffer::HasInstance(value)) {
    throwTypeError(argument, "a Buffer");
    return false;
  }
  if (node::Buffer::Length(value) > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throwTypeError(argument, "a Buffer below 2 GiB");
    return false;
  }
  out.data = node::Buffer::Data(value);
  out.length = static_cast<int>(node::Buffer::Length(value));
  return true;
}

void throwWrongArguments() {
  Nan::HandleScope scope;
  Nan::ThrowTypeError("Wrong number of arguments");
}

void throwTypeError(int argument, const char* expected) {
  const std::string message = "Argument " + std::to_string(argument) + " must be " + expected;
  Nan::ThrowTypeError(message.c_str());
}

namespace {

void throwNotAFunction(const Nan::FunctionCallbackInfo<v8::Value>&) {
  Nan::ThrowTypeError("callback is not a function");
}

}  // namespace

void callBack(const char* resource, v8::Local<v8::Value> fn, int argc, v8::Local<v8::Value>* argv) {
  // A value that is not a function throws as a call of it would: called like
  // a callback that throws, its TypeError reaches the host's handler of
  // uncaught exceptions, and the process goes on when that handler exists.
  v8::Local<v8::Function> target =
      fn->IsFunction()
          ? fn.As<v8::Function>()
          : Nan::GetFunction(Nan::New<v8::FunctionTemplate>(throwNotAFunction)).ToLocalChecked();
  Nan::AsyncResource scope(resource);
  scope.runInAsyncScope(Nan::GetCurrentContext()->Global(), target, argc, argv);
}

}  // namespace QuorlenModule
