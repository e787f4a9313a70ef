// A task option object for tests of the server operations: the API base URL,
// the push base URL, the push id and the profile name, nothing else.
#pragma once

#include <string>

#include "task/TaskOptions.h"

namespace QuorlenTest {

class OpsOption : public Quorlen::PushListenerTaskOption {
 public:
  OpsOption(std::string apiUrl, std::string pushUrl = "", std::string pushId = "",
            std::wstring profileName = L"")
      : apiUrl_(std::move(apiUrl)),
        pushUrl_(std::move(pushUrl)),
        pushId_(std::move(pushId)),
        profileName_(std::move(profileName)) {}
  virtual ~OpsOption() = default;

  std::string getApiUrl() override { return apiUrl_; }
  std::string getPushId() override { return pushId_; }
  std::wstring getProfileName() override { return profileName_; }
  std::string getPushUrl() override { return pushUrl_; }

 private:
  std::string apiUrl_;
  std::string pushUrl_;
  std::string pushId_;
  std::wstring profileName_;
};

}  // namespace QuorlenTest
