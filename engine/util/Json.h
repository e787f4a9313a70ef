// Reading members of a JSON reply with a caller-given default instead of an
// exception, and writing members of a request only when they have a value.
//
// A reader returns its default when the member is missing, when the object is
// neither an object nor null, or when the member cannot be converted (a text
// asked as a number, an array asked as anything, a number out of range). A
// member present with the value null converts to 0, false or "".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/json.h>

namespace Quorlen {

std::string jsonGetString(const Json::Value& object, const char* name, const char* def);
std::wstring jsonGetWString(const Json::Value& object, const char* name, const wchar_t* def);
int jsonGetInt(const Json::Value& object, const char* name, int def);
int64_t jsonGetInt64(const Json::Value& object, const char* name, int64_t def);
uint64_t jsonGetUInt64(const Json::Value& object, const char* name, uint64_t def);
bool jsonGetBool(const Json::Value& object, const char* name, bool def);

// Setting a member turns a null object into an object.
void jsonSetCString(Json::Value& object, const char* name, const char* value);  // null: nothing
void jsonSetString(Json::Value& object, const char* name, const std::string& value);  // "": nothing
void jsonSetWString(Json::Value& object, const char* name,
                    const std::wstring& value);  // L"": nothing
void jsonSetUInt64(Json::Value& object, const char* name, uint64_t value);

// The compact one-line form of a request body: no spaces, a line feed at the
// end; a value without members gives the empty text.
std::string jsonToBodyText(const Json::Value& body);
// Parses a reply text (comments allowed). Never throws: any text that the
// reader refuses, including nesting deeper than it follows, gives false and
// leaves `out` unspecified.
bool jsonParse(const std::string& text, Json::Value& out);

// What jsonParseList hands out of the list it reads piece by piece.
struct JsonListSink {
  // A list of about `count` elements starts: what came before is void.
  std::function<void(size_t count)> begin;
  std::function<void(Json::Value&)> element;  // the next element, in order
};
// Parses `text` exactly as jsonParse does (the same answer, the same tree),
// but each array that is the value of the top-level member `name` reaches
// `out` empty: its elements go one at a time to `sink`, so that the tree of a
// long list never exists whole. On true, `listed` tells whether out[name]
// (an array) was handed out that way, the elements since the last
// sink.begin(); when it is false, `out` holds whatever out[name] is itself.
// On false the sink's elements are void.
bool jsonParseList(const std::string& text, const char* name, Json::Value& out, bool& listed,
                   const JsonListSink& sink);

}  // namespace Quorlen
