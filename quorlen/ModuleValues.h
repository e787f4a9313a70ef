// Conversions between JavaScript values and the flat interface's forms, used
// by every class of the module. All of them run on the loop thread.
//
// Text is read by the script engine's string conversion; a value that has no
// string form reads as kConversionFailed. Wide text goes through UTF-16 both
// ways, so a lone surrogate in a JavaScript string survives as one unit.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QuorlenModule {

extern const char* const kConversionFailed;

std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);

std::string textOf(v8::Local<v8::Value> value);
std::wstring wideOf(v8::Local<v8::Value> value);
int32_t intOf(v8::Local<v8::Value> value);
int64_t int64Of(v8::Local<v8::Value> value);
double numberOf(v8::Local<v8::Value> value);
bool boolOf(v8::Local<v8::Value> value);

v8::Local<v8::String> utf8String(const std::string& text);
v8::Local<v8::String> utf8String(const char* text);  // null gives ""
v8::Local<v8::String> wideString(const std::wstring& text);
v8::Local<v8::String> wideString(const wchar_t* text);  // null gives ""

// The readers below throw a TypeError and answer false for a value of the
// wrong kind; the caller then returns at once.

// An array, each element read as text (or wide text).
bool textListOf(v8::Local<v8::Value> value, int argument, std::vector<std::string>& out);
bool wideListOf(v8::Local<v8::Value> value, int argument, std::vector<std::wstring>& out);

// Bytes of a node Buffer. Any value that is not an object gives no bytes.
struct Bytes {
  const char* data = nullptr;
  int length = 0;
};
bool bytesOf(v8::Local<v8::Value> value, int argument, Bytes& out);

// Pointers into a list of texts, for the flat interface's `const T**` arguments.
template <class Text>
std::vector<const typename Text::value_type*> pointersOf(const std::vector<Text>& texts) {
  std::vector<const typename Text::value_type*> out;
  out.reserve(texts.size());
  for (const Text& text : texts) out.push_back(text.c_str());
  return out;
}

void throwWrongArguments();
void throwTypeError(int argument, const char* expected);

// Calls `fn` on the loop thread as the host's loop callbacks do (a new async
// context, the global object as receiver); an exception goes to the host's
// uncaught-exception road and the caller carries on.
void callBack(const char* resource, v8::Local<v8::Value> fn, int argc, v8::Local<v8::Value>* argv);

}  // namespace QuorlenModule
