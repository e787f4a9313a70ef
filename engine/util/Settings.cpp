#include "util/Settings.h"

#include <cstdlib>

#include "BuildSettings.h"

namespace Quorlen {
namespace Settings {

namespace {
std::string fromEnvironment(const char* name, const char* builtIn) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(builtIn);
}
}  // namespace

std::string apiUrl() { return fromEnvironment("QUORLEN_API_URL", QUORLEN_DEFAULT_API_URL); }
std::string pushUrl() { return fromEnvironment("QUORLEN_PUSH_URL", QUORLEN_DEFAULT_PUSH_URL); }
std::string partnerRegisterUrl() {
  return fromEnvironment("QUORLEN_PARTNER_REGISTER_URL", QUORLEN_DEFAULT_PARTNER_REGISTER_URL);
}
std::string partnerAddress() {
  return fromEnvironment("QUORLEN_PARTNER_ADDRESS", QUORLEN_DEFAULT_PARTNER_ADDRESS);
}

}  // namespace Settings
}  // namespace Quorlen
