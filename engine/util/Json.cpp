#include "util/Json.h"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "util/Text.h"

namespace Quorlen {

namespace {

// The member, or null when it is absent or `object` cannot have members.
const Json::Value* member(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::char_traits<char>::length(name));
}

// Converts a numeric, boolean or null member to an integer type in range.
template <typename T>
bool toInteger(const Json::Value& v, T& out) {
  switch (v.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
    case Json::intValue: {
      const Json::Int64 n = v.asInt64();
      // Every value of an int64 is exact in long double, and so are the bounds of T.
      if (static_cast<long double>(n) < static_cast<long double>(std::numeric_limits<T>::min()) ||
          static_cast<long double>(n) > static_cast<long double>(std::numeric_limits<T>::max()))
        return false;
      out = static_cast<T>(n);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 n = v.asUInt64();
      if (n > static_cast<Json::UInt64>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n);
      return true;
    }
    case Json::realValue: {
      const double d = std::trunc(v.asDouble());
      if (std::isnan(d)) return false;
      // Compare in long double so that the bounds of 64-bit types are exact.
      const long double ld = d;
      if (ld < static_cast<long double>(std::numeric_limits<T>::min()) ||
          ld > static_cast<long double>(std::numeric_limits<T>::max()))
        return false;
      out = static_cast<T>(d);
      return true;
    }
    default: return false;
  }
}

template <typename T>
T getInteger(const Json::Value& object, const char* name, T def) {
  const Json::Value* v = member(object, name);
  T out{};
  return v && toInteger(*v, out) ? out : def;
}

}  // namespace

std::string jsonGetString(const Json::Value& object, const char* name, const char* def) {
  const Json::Value* v = member(object, name);
  if (v) {
    switch (v->type()) {
      case Json::nullValue: return std::string();
      case Json::stringValue:
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
      case Json::booleanValue: return v->asString();
      default: break;
    }
  }
  return def ? std::string(def) : std::string();
}

std::wstring jsonGetWString(const Json::Value& object, const char* name, const wchar_t* def) {
  const Json::Value* v = member(object, name);
  if (v && !v->isArray() && !v->isObject()) return fromUtf8(jsonGetString(object, name, ""));
  return def ? std::wstring(def) : std::wstring();
}

int jsonGetInt(const Json::Value& object, const char* name, int def) {
  return getInteger<int>(object, name, def);
}

int64_t jsonGetInt64(const Json::Value& object, const char* name, int64_t def) {
  return getInteger<int64_t>(object, name, def);
}

uint64_t jsonGetUInt64(const Json::Value& object, const char* name, uint64_t def) {
  return getInteger<uint64_t>(object, name, def);
}

bool jsonGetBool(const Json::Value& object, const char* name, bool def) {
  const Json::Value* v = member(object, name);
  if (!v) return def;
  switch (v->type()) {
    case Json::nullValue: return false;
    case Json::booleanValue: return v->asBool();
    case Json::intValue: return v->asInt64() != 0;
    case Json::uintValue: return v->asUInt64() != 0;
    case Json::realValue: return v->asDouble() != 0.0;
    default: return def;
  }
}

void jsonSetCString(Json::Value& object, const char* name, const char* value) {
  if (value) object[name] = value;
}

void jsonSetString(Json::Value& object, const char* name, const std::string& value) {
  if (!value.empty()) object[name] = value;
}

void jsonSetWString(Json::Value& object, const char* name, const std::wstring& value) {
  if (!value.empty()) object[name] = toUtf8(value);
}

void jsonSetUInt64(Json::Value& object, const char* name, uint64_t value) {
  object[name] = Json::UInt64(value);
}

std::string jsonToBodyText(const Json::Value& body) {
  if (!(body.isObject() || body.isArray()) || body.size() == 0) return std::string();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, body) + "\n";
}

bool jsonParse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader throws instead of answering false for some input, e.g. nesting
  // deeper than its stack limit; for the caller that is bad input all the same.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Quorlen
