// The one concrete option object of the engine: the host fills it by integer
// key (optionSetValue) and hands it to any number of tasks, each of which
// copies the settings of its own level when it is given the option. It also
// carries the link-sharing download's store, which it forwards to the host's
// process-wide stored-value pair.
//
// Threads: the host's thread sets and reads the fields; the store forwarders
// run on a task's worker thread and read only the process-wide pair.
#pragma once

#include <cstdint>
#include <string>

#include "task/TaskOptions.h"

namespace Quorlen {

class OptionValue : public virtual AuthBaseTaskOption,
                    public virtual PushListenerTaskOption,
                    public virtual UploadTaskOption,
                    public virtual DownloadLinkSharingTaskOption {
 public:
  using SetFn = void (*)(const char* name, const char* value);
  using GetFn = const char* (*)(const char* name);

  OptionValue() = default;
  // A task handle keeps a copy of the option it was given.
  OptionValue(const OptionValue&) = default;
  virtual ~OptionValue() = default;

  // Copies the value that `value` points to (in the form of the key) into the
  // key's field; key 4, unknown keys and a null value change nothing.
  void setByKey(int key, const void* value);

  std::string getApiUrl() override { return apiUrl; }
  bool isProxyEnabled() override { return useProxy; }
  std::string getProxyUser() override { return proxyUser; }
  std::string getProxyPassword() override { return proxyPassword; }
  std::string getPushId() override { return pushId; }
  std::wstring getProfileName() override { return profileName; }
  bool isParallelTransfer() override { return parallelTransfer; }
  std::string getPushUrl() override { return pushUrl; }
  int getTimeout() override { return timeout; }
  int getSecure() override { return secure; }
  std::string getRegion() override { return region; }
  bool isWatch() override { return false; }
  bool isRenameOnConflict() override { return renameOnConflict; }
  // A link-sharing download switches resume off by itself.
  bool isResume() override { return true; }
  bool isKeepFileTime() override { return keepFileTime; }
  std::wstring getDownloadPath() override { return downloadPath; }

  // The store, forwarded to the host's pair; any thread.
  void setValue(const char* name, const std::string& value) override;
  std::string getValue(const char* name) override;

  // The host's pair for every option of the process; a null pointer clears its side.
  static void setStoredValueCallbacks(SetFn set, GetFn get);

 private:
  std::string region;
  std::string apiUrl;
  std::string pushId;
  std::wstring profileName;
  std::string pushUrl;
  bool parallelTransfer = false;
  int32_t timeout = 0;
  int32_t secure = 0;
  std::wstring downloadPath = L"/tmp";
  bool useProxy = false;
  std::string proxyUser;
  std::string proxyPassword;
  bool renameOnConflict = true;
  bool keepFileTime = true;
};

}  // namespace Quorlen
