// Masks the secrets of request bodies and replies before they are logged.
// The members "password", "user_token", "access_token", "refresh_token",
// "auth_key", "authz_key" and "uid" (the partner service's user id) lose their
// values at any depth; the mask reveals neither a value nor its length.
// Everything else of the text stays exactly as it was: order, spacing, escapes
// and non-ASCII text.
#pragma once

#include <cstdint>
#include <string>

namespace Quorlen {

constexpr const char* kLogMask = "***";

bool isSecretMember(const std::string& name);
// The text with the value after every quoted secret name and its colon
// replaced by the quoted mask. It reads any text, JSON or not, in one pass and
// never throws; a value that is not closed is masked to the end of the text.
std::string maskedText(const std::string& text);
// How many texts maskedText has read in this process (any thread).
uint64_t maskedTextCount();

}  // namespace Quorlen
