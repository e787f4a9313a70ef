// Keeps the device informed of what happens to its keys and devices: a first
// synchronisation with the push server ("get"), then, when listening, a long
// poll ("sub") whose messages become NOTIFICATION events. It runs until it is
// cancelled or the push server refuses it.
//
// Event parameters point into the task's lists. A listener copies what it
// needs before it returns: a later synchronisation frees the records once
// every event has been delivered.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <random>
#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class PushListenerTask : public AuthBaseTask {
 public:
  using Option = PushListenerTaskOption;

  enum DetailedState {
    NOTIFICATION_RECEIVE_KEY = (NOTIFICATION << 8) | 10,              // std::wstring*
    NOTIFICATION_REQUEST_UPLOAD = (NOTIFICATION << 8) | 11,           // std::wstring*
    NOTIFICATION_REQUESTD_DOWNLOAD = (NOTIFICATION << 8) | 12,        // std::wstring*
    NOTIFICATION_RECEIVE_KEY_REALTIME = (NOTIFICATION << 8) | 13,     // std::wstring*
    NOTIFICATION_PEER_RECEIVE_COMPLETEED = (NOTIFICATION << 8) | 14,  // PeerReceiveInfo*
    NOTIFICATION_MYDEVICE_STATE_CHANGED = (NOTIFICATION << 8) | 15,   // null
    NOTIFICATION_UPDATE_MYKEY = (NOTIFICATION << 8) | 16,             // MyKeyUpdate*
  };

  struct PeerReceiveInfo {
    std::wstring key;
    std::string peer_device_id;
  };

  struct MyKeyUpdate {
    std::wstring key;
    int created_time = 0;
    int expires_time = 0;
    std::string mode;
    std::string status;
    std::string device_id;
    std::wstring profile_name;
  };

  // The number of records the lists hold, as the worker last left them.
  struct ListSizes {
    size_t pushedKeys;
    size_t peerReceives;
    size_t myKeyUpdates;
  };

  // listen: hold the long poll after the first synchronisation.
  explicit PushListenerTask(bool listen);
  ~PushListenerTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 3 */ void setOption(BaseTask::Option& option) override;
  // Also aborts a long poll in flight.
  /* 8 */ void cancel() override;
  /* 18 */ const char* getTaskName() override { return "task_push_listener"; }

  ListSizes listSizes() const;

 protected:
  /* 13 */ int performRequest() override;
  // One push message; 200, or the failed result of its synchronisation.
  int handleMessage(const Json::Value& message);

 private:
  int pushRequest(const char* name, Json::Value& reply);
  void noteSizes();

  std::string pushBaseUrl;
  ServerInfo pushServerInfo;
  bool listen;
  std::list<std::wstring> pushedKeys;
  std::list<PeerReceiveInfo> peerReceives;
  std::list<MyKeyUpdate> myKeyUpdates;

  std::minstd_rand random;
  std::atomic<size_t> pushedKeysSize{0};
  std::atomic<size_t> peerReceivesSize{0};
  std::atomic<size_t> myKeyUpdatesSize{0};
};

}  // namespace Quorlen
