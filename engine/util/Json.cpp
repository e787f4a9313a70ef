#include "util/Json.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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

namespace {

// The settings of every reply reader: jsoncpp's own, comments allowed.
Json::CharReaderBuilder replyReaderBuilder() {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  return builder;
}

// The reader throws instead of answering false for some input, e.g. nesting
// deeper than its stack limit; for the caller that is bad input all the same.
bool parseRange(Json::CharReader& reader, const char* begin, const char* end, Json::Value& out) {
  std::string errors;
  try {
    return reader.parse(begin, end, &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// Finds where the reply reader's tokens end, by its own rules, so that a
// piece cut at these ends reads exactly as it does inside the whole text.
class TokenScanner {
 public:
  explicit TokenScanner(const char* end) : end_(end) {}

  const char* spaces(const char* p) const {
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    return p;
  }

  // Spaces and comments; null at a comment that does not end.
  const char* filler(const char* p) const {
    for (p = spaces(p); p != nullptr && p != end_ && *p == '/'; p = spaces(p)) {
      p = comment(p);
      if (p == nullptr) return nullptr;
    }
    return p;
  }

  // `p` at '/'.
  const char* comment(const char* p) const {
    const char* q = p + 1;
    if (q == end_) return nullptr;
    const char kind = *q++;
    if (kind == '*') {
      while (q + 1 < end_) {
        const char c = *q++;
        if (c == '*' && *q == '/') break;
      }
      return q != end_ && *q == '/' ? q + 1 : nullptr;
    }
    if (kind == '/') {
      while (q != end_) {
        const char c = *q++;
        if (c == '\n') break;
        if (c == '\r') {
          if (q != end_ && *q == '\n') ++q;
          break;
        }
      }
      return q;
    }
    return nullptr;
  }

  // `p` at '"'; the end is after the closing quote.
  const char* string(const char* p) const {
    const char* q = p + 1;
    char c = 0;
    while (q != end_) {
      c = *q++;
      if (c == '\\') {
        if (q != end_) ++q;
      } else if (c == '"') {
        break;
      }
    }
    return c == '"' ? q : nullptr;
  }

  // A guess at where the value that starts at `p` ends, brackets counted:
  // the reader itself may end a value elsewhere (it takes any one token
  // after a comment behind an object's member as its comma).
  const char* roughValue(const char* p) const {
    if (p == end_) return nullptr;
    const char first = *p;
    if (first == '"') return string(p);
    if (first == '{' || first == '[') {
      size_t depth = 0;
      const char* q = p;
      while (q != nullptr && q != end_) {
        const char c = *q;
        if (c == '"') {
          q = string(q);
        } else if (c == '/') {
          q = comment(q);
        } else {
          ++q;
          if (c == '{' || c == '[') {
            ++depth;
          } else if (c == '}' || c == ']') {
            if (--depth == 0) return q;
          }
        }
      }
      return nullptr;
    }
    const char* q = p;
    while (q != end_ && isWordChar(*q)) ++q;
    return q != p ? q : nullptr;
  }

 private:
  static bool isWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '+' || c == '-' || c == '.';
  }

  const char* end_;
};

// Reads the top-level members named `name` that are arrays element by element.
class ListReader {
 public:
  enum class Walk { refused, partial, whole };

  ListReader(const std::string& text, const char* name, const JsonListSink& sink)
      : begin_(text.data()), end_(text.data() + text.size()), scan_(end_), name_(name),
        sink_(sink) {
    Json::CharReaderBuilder builder = replyReaderBuilder();
    const Json::Value& settings = builder.settings_;
    trailingCommas_ = settings["allowTrailingCommas"].asBool() &&
                      !settings["allowDroppedNullPlaceholders"].asBool();
    const int limit = settings["stackLimit"].asInt();
    // A piece is read from where it starts to the end of the text, as inside
    // the whole: the reader says where it ends. It is not at the start of
    // the text, and it stands one level (a member) or two (an element of a
    // member's list) below the top: it may nest that much less.
    builder["skipBom"] = false;
    builder["failIfExtra"] = false;
    builder["stackLimit"] = limit - 1;
    members_.reset(builder.newCharReader());
    builder["stackLimit"] = limit - 2;
    elements_.reset(builder.newCharReader());
  }

  // Walks the top-level object and reads each list met. `whole`: the walk
  // reached the object's end, `hollow` holds the lists' extents; `partial`:
  // it met what it does not follow, and the reader must read all; `refused`:
  // the reader refuses a list, and so the text. The walk takes more than
  // the reader does: the reading of what is left decides.
  Walk walk() {
    const char* p = begin_;
    if (end_ - begin_ >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) p += 3;
    p = scan_.filler(p);
    if (p == nullptr || p == end_ || *p != '{') return Walk::partial;
    ++p;
    for (bool first = true;; first = false) {
      p = scan_.filler(p);
      if (p != nullptr && p != end_ && *p == '}' && (first || trailingCommas_)) return Walk::whole;
      if (p == nullptr || p == end_ || *p != '"') return Walk::partial;
      const char* keyEnd = scan_.string(p);
      if (keyEnd == nullptr) return Walk::partial;
      const bool named = isName(p, keyEnd);
      p = scan_.filler(keyEnd);
      if (p == nullptr || p == end_ || *p != ':') return Walk::partial;
      p = scan_.filler(p + 1);
      if (p == nullptr || p == end_) return Walk::partial;
      if (named && *p == '[') {
        const char* listEnd = readList(p);
        if (listEnd == nullptr) return Walk::refused;
        hollow.emplace_back(p, listEnd);
        lastListed = true;
        p = listEnd;
      } else {
        Json::Value value;
        p = pieceEnd(*members_, p, value);
        if (p == nullptr) return Walk::partial;
        if (named) lastListed = false;
      }
      p = scan_.filler(p);
      if (p != nullptr && p != end_ && *p == '}') return Walk::whole;
      if (p == nullptr || p == end_ || *p != ',') return Walk::partial;
      ++p;
    }
  }

  std::vector<std::pair<const char*, const char*>> hollow;  // "[" to after "]"
  bool lastListed = false;  // the last member named so was a list read here

 private:
  // The end of the value that the reader reads at `p` into `out`; null when
  // it refuses it.
  const char* pieceEnd(Json::CharReader& reader, const char* p, Json::Value& out) {
    if (!parseRange(reader, p, end_, out)) return nullptr;
    const ptrdiff_t limit = out.getOffsetLimit();
    return limit > 0 && limit <= end_ - p ? p + limit : nullptr;
  }

  bool isName(const char* quote, const char* afterQuote) {
    const char* text = quote + 1;
    const size_t length = static_cast<size_t>(afterQuote - 1 - text);
    if (std::memchr(text, '\\', length) == nullptr)
      return length == std::strlen(name_) && std::memcmp(text, name_, length) == 0;
    Json::Value decoded;
    return pieceEnd(*members_, quote, decoded) == afterQuote && decoded.isString() &&
           decoded.asString() == name_;
  }

  // `p` at '['; the end after ']', or null when the reader refuses the list.
  const char* readList(const char* p) {
    sink_.begin(roughCount(p));
    for (const char* q = p + 1;; ++q) {
      q = scan_.spaces(q);
      // Empty, or after a trailing comma.
      if (q != end_ && *q == ']' && (q == scan_.spaces(p + 1) || trailingCommas_)) return q + 1;
      q = scan_.filler(q);
      if (q == nullptr) return nullptr;
      Json::Value element;
      const char* valueEnd = pieceEnd(*elements_, q, element);
      if (valueEnd == nullptr) return nullptr;
      sink_.element(element);
      q = scan_.filler(valueEnd);
      if (q == nullptr || q == end_) return nullptr;
      if (*q == ']') return q + 1;
      if (*q != ',') return nullptr;
    }
  }

  // About how many elements the list at `p` holds, so that the taker can
  // hold them in one block; never more than the text has room for.
  size_t roughCount(const char* p) const {
    size_t count = 0;
    for (const char* q = scan_.filler(p + 1); q != nullptr && q != end_ && *q != ']';) {
      q = scan_.roughValue(q);
      if (q == nullptr) break;
      ++count;
      q = scan_.filler(q);
      if (q == nullptr || q == end_ || *q != ',') break;
      q = scan_.filler(q + 1);
    }
    return count;
  }

  const char* const begin_;
  const char* const end_;
  const TokenScanner scan_;
  const char* const name_;
  const JsonListSink& sink_;
  bool trailingCommas_ = true;
  std::unique_ptr<Json::CharReader> members_;
  std::unique_ptr<Json::CharReader> elements_;
};

}  // namespace

bool jsonParse(const std::string& text, Json::Value& out) {
  const std::unique_ptr<Json::CharReader> reader(replyReaderBuilder().newCharReader());
  return parseRange(*reader, text.data(), text.data() + text.size(), out);
}

bool jsonParseList(const std::string& text, const char* name, Json::Value& out, bool& listed,
                   const JsonListSink& sink) {
  listed = false;
  ListReader lists(text, name, sink);
  const ListReader::Walk walked = lists.walk();
  if (walked == ListReader::Walk::refused) return false;
  if (walked == ListReader::Walk::partial || lists.hollow.empty()) return jsonParse(text, out);
  // What is left, each list read here an empty one: the reader decides on it.
  std::string rest;
  const char* from = text.data();
  for (const auto& list : lists.hollow) {
    rest.append(from, list.first);
    rest.append("[]");
    from = list.second;
  }
  rest.append(from, text.data() + text.size());
  if (!jsonParse(rest, out)) return false;
  const Json::Value* list = out.isObject() ? out.find(name, name + std::strlen(name)) : nullptr;
  listed = lists.lastListed;
  // The walk and the reader saw the same members; a list in the tree that
  // was not read here is there whole.
  if (listed && (list == nullptr || !list->isArray() || list->size() != 0)) {
    listed = false;
    return jsonParse(text, out);
  }
  return true;
}

}  // namespace Quorlen
