// Clears the proxy variables of the process for its lifetime and restores them
// after, so that a test sets exactly the ones it means.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuorlenTest {

class ClearedProxyVariables {
 public:
  ClearedProxyVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    clear();
  }
  ~ClearedProxyVariables() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // Unsets them all again, e.g. between the rows of a table.
  void clear() {
    for (const char* name : kNames) unsetenv(name);
  }

  ClearedProxyVariables(const ClearedProxyVariables&) = delete;
  ClearedProxyVariables& operator=(const ClearedProxyVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace QuorlenTest
