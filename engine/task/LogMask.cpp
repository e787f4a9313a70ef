#include "task/LogMask.h"

#include "util/Json.h"

namespace Quorlen {

namespace {

const char* const kSecretMembers[] = {"password",      "user_token", "access_token",
                                      "refresh_token", "auth_key",   "authz_key"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the value that starts at `i`: a string (escapes allowed, up to
// its closing quote or the end of the text) or a bare run of characters.
size_t valueEnd(const std::string& text, size_t i) {
  if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
    ++i;
  return i;
}

// Masks the value after every quoted secret name and its colon.
std::string maskSecretsAsText(const std::string& text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const size_t close = text.find('"', i + 1);
    if (close == std::string::npos) break;
    if (!isSecretMember(text.substr(i + 1, close - i - 1))) {
      i = close;
      continue;
    }
    size_t v = close + 1;
    while (v < text.size() && isSpace(text[v])) ++v;
    if (v >= text.size() || text[v] != ':') {
      i = close;
      continue;
    }
    ++v;
    while (v < text.size() && isSpace(text[v])) ++v;
    const size_t end = valueEnd(text, v);
    if (end == v) {
      i = close;
      continue;
    }
    out.append(text, copied, v - copied);
    out += std::string("\"") + kLogMask + "\"";
    copied = end;
    i = end - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

bool isSecretMember(const std::string& name) {
  for (const char* secret : kSecretMembers)
    if (name == secret) return true;
  return false;
}

Json::Value maskedJson(const Json::Value& value) {
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (const std::string& name : value.getMemberNames())
      copy[name] = isSecretMember(name) ? Json::Value(kLogMask) : maskedJson(value[name]);
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& element : value) copy.append(maskedJson(element));
    return copy;
  }
  return value;
}

std::string maskedText(const std::string& text) {
  if (text.empty()) return text;
  Json::Value parsed;
  if (jsonParse(text, parsed) && (parsed.isObject() || parsed.isArray())) {
    std::string out = jsonToBodyText(maskedJson(parsed));
    if (!out.empty() && out.back() == '\n' && (text.empty() || text.back() != '\n')) out.pop_back();
    if (!out.empty()) return out;
  }
  return maskSecretsAsText(text);
}

std::string maskedBodyText(const Json::Value& body) { return jsonToBodyText(maskedJson(body)); }

}  // namespace Quorlen
