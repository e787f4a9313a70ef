// A credential record as the flat interface hands it out: the engine's record
// and the copies that the interface's getters answer. A task may rewrite the
// record on its worker at any time, so a getter never answers a pointer into
// the record itself: it answers its own copy, which changes only at the next
// call of the same getter on the same handle.
//
// Threads: the getters run on the host's thread; the record is shared with the
// tasks that were given it, under its own locks.
#pragma once

#include <string>

#include "task/AuthToken.h"

namespace Quorlen {

class AuthTokenHandle {
 public:
  AuthTokenHandle() = default;
  AuthTokenHandle(const std::string& deviceId, const std::string& devicePassword)
      : record_(deviceId, devicePassword) {}
  AuthTokenHandle(const AuthTokenHandle&) = delete;
  AuthTokenHandle& operator=(const AuthTokenHandle&) = delete;

  AuthToken& record() { return record_; }

  // Null when the text is empty.
  const char* deviceId() { return answer(deviceId_, record_.getDeviceId()); }
  const char* devicePassword() { return answer(devicePassword_, record_.getDevicePassword()); }
  const char* userId() { return answer(userId_, record_.getUserId()); }
  const char* accessToken() { return answer(accessToken_, record_.getAccessToken()); }

 private:
  static const char* answer(std::string& copy, std::string text) {
    copy = std::move(text);
    return copy.empty() ? nullptr : copy.c_str();
  }

  AuthToken record_;
  std::string deviceId_;
  std::string devicePassword_;
  std::string userId_;
  std::string accessToken_;
};

}  // namespace Quorlen
