// The credentials shared by the tasks of one account.
//
// Two locks: `mutex` is held for a whole sign-in, requests included, so that
// one task signs in while the others wait and then use the token it obtained.
// The texts themselves sit behind a second, short lock that every accessor
// takes, so that a task's request may read the token while another task is
// storing a new one, without waiting for that task's sign-in.
#pragma once

#include <mutex>
#include <string>

namespace Quorlen {

struct AuthToken {
  enum Provider { PROVIDER_OWN = 0, PROVIDER_GOOGLE = 1, PROVIDER_FACEBOOK = 2 };

  // What a request needs for its Authorization header, read in one go.
  struct Credentials {
    std::string deviceId;
    std::string devicePassword;
    std::string accessToken;
  };

  AuthToken() = default;
  AuthToken(const std::string& id, const std::string& password)
      : deviceId(id), devicePassword(password) {}
  AuthToken(const AuthToken&) = delete;
  AuthToken& operator=(const AuthToken&) = delete;

  // Copies, each taken under the text lock. UTF-8.
  std::string getDeviceId() const { return read(deviceId); }
  std::string getDevicePassword() const { return read(devicePassword); }
  std::string getUserId() const { return read(userId); }
  std::string getUserPassword() const { return read(userPassword); }
  std::string getUserToken() const { return read(userToken); }
  std::string getAccessToken() const { return read(accessToken); }
  int getProvider() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return provider;
  }
  Credentials credentials() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return Credentials{deviceId, devicePassword, accessToken};
  }

  void setDevice(const std::string& id, const std::string& password) {
    std::lock_guard<std::mutex> lock(textMutex);
    deviceId = id;
    devicePassword = password;
  }
  void setUser(const std::string& id, const std::string& password, int userProvider,
               const std::string& token) {
    std::lock_guard<std::mutex> lock(textMutex);
    userId = id;
    userPassword = password;
    provider = userProvider;
    userToken = token;
  }
  void setAccessToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(textMutex);
    accessToken = token;
  }

  // The user's new password, in one step with the test that the record still
  // holds that user: a change that ends after a sign-out (or a sign-in of
  // someone else) leaves the record alone. False when it did.
  bool replaceUserPassword(const std::string& id, const std::string& password) {
    std::lock_guard<std::mutex> lock(textMutex);
    if (id.empty() || userId != id) return false;
    userPassword = password;
    return true;
  }

  void clearAccessToken() { setAccessToken(std::string()); }
  void clearUser() { setUser(std::string(), std::string(), PROVIDER_OWN, std::string()); }
  // The user's fields and the access token in one step: signed out.
  void clearUserAndAccessToken() {
    std::lock_guard<std::mutex> lock(textMutex);
    userId.clear();
    userPassword.clear();
    provider = PROVIDER_OWN;
    userToken.clear();
    accessToken.clear();
  }
  // Device id, device password and access token: the next sign-in registers anew.
  void clearDevice() {
    std::lock_guard<std::mutex> lock(textMutex);
    deviceId.clear();
    devicePassword.clear();
    accessToken.clear();
  }

  // Held by the sign-in for the whole acquisition of a token.
  std::mutex mutex;

 private:
  std::string read(const std::string& text) const {
    std::lock_guard<std::mutex> lock(textMutex);
    return text;
  }

  mutable std::mutex textMutex;  // guards the fields below; never held across a call out
  std::string deviceId;
  std::string devicePassword;
  std::string userId;
  std::string userPassword;
  int provider = PROVIDER_OWN;
  std::string userToken;
  std::string accessToken;
};

}  // namespace Quorlen
