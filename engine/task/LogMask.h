// Masks the secrets of request bodies and replies before they are logged.
// The members "password", "user_token", "access_token", "refresh_token",
// "auth_key" and "authz_key" lose their values at any depth of the JSON; the
// mask reveals neither a value nor its length.
#pragma once

#include <string>

#include <json/json.h>

namespace Quorlen {

constexpr const char* kLogMask = "***";

bool isSecretMember(const std::string& name);
// A copy of the value with every secret member's value replaced by the mask.
Json::Value maskedJson(const Json::Value& value);
// A body or reply text as it may be logged: JSON is written again with the
// secrets masked; any other text has the values that follow a quoted secret
// name masked as text.
std::string maskedText(const std::string& text);
// The body text of a request (compact JSON and a line feed) with the secrets masked.
std::string maskedBodyText(const Json::Value& body);

}  // namespace Quorlen
