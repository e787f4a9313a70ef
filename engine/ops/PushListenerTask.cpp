#include "ops/PushListenerTask.h"

#include <ctime>

#include "util/Json.h"
#include "util/Settings.h"

namespace Quorlen {

PushListenerTask::PushListenerTask(bool listen) : pushBaseUrl(Settings::pushUrl()), listen(listen) {
  // The push requests carry no API key, no proxy and no task time: the
  // context keeps those at their empty values.
  pushServerInfo.ownerCanceled = &canceled;
}

PushListenerTask::~PushListenerTask() {
  pushServerInfo.cancel();
  stopThreads();
}

const char* PushListenerTask::getDetailedStateName(int code) {
  switch (code) {
    case NOTIFICATION: return "NOTIFICATION";
    case NOTIFICATION_RECEIVE_KEY: return "NOTIFICATION_RECEIVE_KEY";
    case NOTIFICATION_REQUEST_UPLOAD: return "NOTIFICATION_REQUEST_UPLOAD";
    case NOTIFICATION_REQUESTD_DOWNLOAD: return "NOTIFICATION_REQUESTD_DOWNLOAD";
    case NOTIFICATION_RECEIVE_KEY_REALTIME: return "NOTIFICATION_RECEIVE_KEY_REALTIME";
    case NOTIFICATION_PEER_RECEIVE_COMPLETEED: return "NOTIFICATION_PEER_RECEIVE_COMPLETEED";
    case NOTIFICATION_MYDEVICE_STATE_CHANGED: return "NOTIFICATION_MYDEVICE_STATE_CHANGED";
    case NOTIFICATION_UPDATE_MYKEY: return "NOTIFICATION_UPDATE_MYKEY";
    default: return AuthBaseTask::getDetailedStateName(code);
  }
}

void PushListenerTask::setOption(BaseTask::Option& option) {
  AuthBaseTask::setOption(option);
  if (Option* own = optionAs<Option>(option)) {
    const std::string url = own->getPushUrl();
    if (!url.empty()) pushBaseUrl = url;
  }
}

void PushListenerTask::cancel() {
  AuthBaseTask::cancel();
  if (isRunning()) pushServerInfo.cancel();
}

PushListenerTask::ListSizes PushListenerTask::listSizes() const {
  return ListSizes{pushedKeysSize.load(), peerReceivesSize.load(), myKeyUpdatesSize.load()};
}

void PushListenerTask::noteSizes() {
  pushedKeysSize = pushedKeys.size();
  peerReceivesSize = peerReceives.size();
  myKeyUpdatesSize = myKeyUpdates.size();
}

int PushListenerTask::pushRequest(const char* name, Json::Value& reply) {
  // Straight through the push context: no retries and no 403 handling.
  pushServerInfo.authToken = currentToken;
  Json::Value body;
  return pushServerInfo.request(pushBaseUrl + name, body, reply, false);
}

int PushListenerTask::performRequest() {
  int result = handleMessage(Json::Value());
  if (result != 200 || !listen) return result;
  random.seed(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
  for (;;) {
    if (isCanceled()) return result;
    pushServerInfo.timeout = static_cast<int>(random() % 30) + 60;
    Json::Value reply;
    result = pushRequest("sub", reply);
    if (result >= 200 && result <= 299) {
      result = handleMessage(reply);
      if (result != 200) return result;
    } else if (result >= 400 && result <= 499) {
      // A 401 lets the sign-in renew the token and listen again.
      return result;
    } else if (result == 504 || (result == -1 && pushServerInfo.lastCurlCode == 28)) {
      // The poll's normal time-out: poll again at once.
    } else {
      printDebug("push listener error\n");
      sleepSeconds(static_cast<int>(random() % 10) + 5);
      // A reply without "action" synchronises anew.
      if (!isCanceled()) handleMessage(reply);
    }
  }
}

int PushListenerTask::handleMessage(const Json::Value& message) {
  const std::string action = jsonGetString(message, "action", "");
  if (action == "register_mydevice" || action == "unregister_mydevice") {
    postEvent(NOTIFICATION, NOTIFICATION_MYDEVICE_STATE_CHANGED, nullptr);
    return 200;
  }
  if (action == "update_mykey") {
    // Once every event is delivered, only the newest record may still be in
    // use (the host's view of the last update); the older ones go.
    if (!hasQueuedEvents())
      while (myKeyUpdates.size() > 1) myKeyUpdates.pop_front();
    MyKeyUpdate update;
    update.key = jsonGetWString(message, "key", L"");
    update.expires_time = jsonGetInt(message, "expires_time", 0);
    update.created_time = jsonGetInt(message, "created_time", 0);
    update.mode = jsonGetString(message, "mode", "");
    update.status = jsonGetString(message, "status", "");
    update.device_id = jsonGetString(message, "device_id", "");
    update.profile_name = jsonGetWString(message, "profile_name", L"");
    myKeyUpdates.push_back(std::move(update));
    noteSizes();
    postEvent(NOTIFICATION, NOTIFICATION_UPDATE_MYKEY, &myKeyUpdates.back());
    return 200;
  }

  Json::Value items;
  const int result = pushRequest("get", items);
  if (result != 200) return result;
  // Every earlier event has been delivered: nothing points into the lists.
  if (!hasQueuedEvents()) {
    pushedKeys.clear();
    peerReceives.clear();
  }
  const std::wstring messageKey = jsonGetWString(message, "key", L"");
  const Json::ArrayIndex n = items.isArray() ? items.size() : 0;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& item = items[i];
    pushedKeys.push_back(jsonGetWString(item, "key", L""));
    const std::wstring* key = &pushedKeys.back();
    const std::string itemAction = jsonGetString(item, "action", "");
    noteSizes();
    if (itemAction == "upload") {
      postEvent(NOTIFICATION, NOTIFICATION_REQUEST_UPLOAD, key);
    } else if (itemAction == "download") {
      postEvent(NOTIFICATION, NOTIFICATION_REQUESTD_DOWNLOAD, key);
    } else if (itemAction == "peer_recv_completed") {
      peerReceives.push_back(PeerReceiveInfo{*key, jsonGetString(item, "peer_device_id", "null")});
      noteSizes();
      postEvent(NOTIFICATION, NOTIFICATION_PEER_RECEIVE_COMPLETEED, &peerReceives.back());
    } else if (itemAction == "recv_key") {
      postEvent(NOTIFICATION,
                *key == messageKey ? NOTIFICATION_RECEIVE_KEY_REALTIME : NOTIFICATION_RECEIVE_KEY,
                key);
    }
  }
  noteSizes();
  return 200;
}

}  // namespace Quorlen
