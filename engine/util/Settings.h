// The service addresses that a build bakes in and a process may replace
// through its environment (QUORLEN_API_URL, QUORLEN_PUSH_URL,
// QUORLEN_PARTNER_REGISTER_URL, QUORLEN_PARTNER_ADDRESS). An unset or empty
// variable keeps the built-in value. Options given to a task still win.
#pragma once

#include <string>

namespace Quorlen {
namespace Settings {

std::string apiUrl();
std::string pushUrl();
std::string partnerRegisterUrl();
std::string partnerAddress();

}  // namespace Settings
}  // namespace Quorlen
