// The abstract option interfaces through which a task takes the host's
// settings. They run parallel to the task classes, and each task class reads
// its own level and asks, by optionAs<>, whether the same object also offers
// the next one down. Inheritance is virtual, so one implementing object holds
// one BaseTaskOption however many branches it offers.
//
// The interfaces hold no data. A task copies every value when setOption runs;
// only the link-sharing download keeps a pointer, to the store, while it runs.
#pragma once

#include <string>

namespace Quorlen {

class BaseTaskOption {
 public:
  virtual std::string getApiUrl() = 0;
  virtual bool isProxyEnabled() { return false; }
  virtual std::string getProxyUser() { return std::string(); }
  virtual std::string getProxyPassword() { return std::string(); }

 protected:
  ~BaseTaskOption() = default;  // never deleted through the interface
};

class AuthBaseTaskOption : public virtual BaseTaskOption {
 public:
  virtual std::string getPushId() = 0;
  virtual std::wstring getProfileName() = 0;

 protected:
  ~AuthBaseTaskOption() = default;
};

class TransferTaskOption : public virtual AuthBaseTaskOption {
 public:
  virtual bool isParallelTransfer() = 0;

 protected:
  ~TransferTaskOption() = default;
};

class PushListenerTaskOption : public virtual AuthBaseTaskOption {
 public:
  virtual std::string getPushUrl() = 0;

 protected:
  ~PushListenerTaskOption() = default;
};

class UploadTaskOption : public virtual TransferTaskOption {
 public:
  virtual int getTimeout() = 0;
  virtual int getSecure() = 0;
  virtual std::string getRegion() = 0;
  virtual bool isWatch() = 0;

 protected:
  ~UploadTaskOption() = default;
};

class DownloadTaskOption : public virtual TransferTaskOption {
 public:
  virtual bool isRenameOnConflict() = 0;
  virtual bool isResume() = 0;
  virtual bool isKeepFileTime() = 0;
  virtual std::wstring getDownloadPath() = 0;

 protected:
  ~DownloadTaskOption() = default;
};

class DownloadLinkSharingTaskOption : public virtual DownloadTaskOption {
 public:
  // Called from the task's worker thread.
  virtual void setValue(const char* name, const std::string& value) = 0;
  virtual std::string getValue(const char* name) = 0;

 protected:
  ~DownloadLinkSharingTaskOption() = default;
};

// The checked cast: null when the object does not offer the interface.
template <typename Interface>
Interface* optionAs(BaseTaskOption& option) {
  return dynamic_cast<Interface*>(&option);
}

}  // namespace Quorlen
