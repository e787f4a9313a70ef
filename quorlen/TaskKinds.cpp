#include "TaskKinds.h"

#include <cstring>
#include <string>
#include <vector>

#include "ModuleValues.h"

namespace QuorlenModule {

namespace {

using Args = Nan::FunctionCallbackInfo<v8::Value>;
using Create = TaskHandle* (*)(const Args& info, bool& failed);

std::wstring wideArg(const Args& info, int i) { return wideOf(info[i]); }
std::string textArg(const Args& info, int i) { return textOf(info[i]); }

TaskHandle* upload(const Args& info, bool& failed) {
  std::vector<std::wstring> paths;
  Bytes thumbnail;
  if (!wideListOf(info[1], 1, paths) || !bytesOf(info[4], 4, thumbnail)) {
    failed = true;
    return nullptr;
  }
  const std::wstring key = wideArg(info, 3);
  std::vector<const wchar_t*> pointers = pointersOf(paths);
  return taskCreateUpload(pointers.data(), static_cast<unsigned>(pointers.size()), nullptr, 0,
                          intOf(info[2]), thumbnail.data, thumbnail.length,
                          key.empty() ? nullptr : key.c_str());  // empty: a new key
}

TaskHandle* updateDevicePicture(const Args& info, bool& failed) {
  Bytes picture;
  if (!bytesOf(info[1], 1, picture)) {
    failed = true;
    return nullptr;
  }
  return taskCreateUpdateDevicePicture(picture.data, picture.length);
}

TaskHandle* downloadFileList(const Args& info, bool& failed) {
  std::vector<std::wstring> names;
  if (!wideListOf(info[2], 2, names)) {
    failed = true;
    return nullptr;
  }
  std::vector<const wchar_t*> pointers = pointersOf(names);
  return taskCreateDownloadFileList(wideArg(info, 1).c_str(), pointers.data(),
                                    static_cast<int>(pointers.size()));
}

TaskHandle* pushKey(const Args& info, bool& failed) {
  Bytes thumbnail;
  if (!bytesOf(info[4], 4, thumbnail)) {
    failed = true;
    return nullptr;
  }
  return taskCreatePushKey(wideArg(info, 1).c_str(), textArg(info, 2).c_str(),
                           wideArg(info, 3).c_str(), thumbnail.data, thumbnail.length);
}

TaskHandle* queryFriend(const Args& info, bool& failed) {
  std::vector<std::string> ids;
  if (!textListOf(info[1], 1, ids)) {
    failed = true;
    return nullptr;
  }
  std::vector<const char*> pointers = pointersOf(ids);
  return taskCreateQueryFriend(pointers.data(), static_cast<unsigned>(pointers.size()),
                               boolOf(info[2]));
}

// The provider is an int64 of which the low 32 bits are passed on.
int providerArg(const Args& info, int i) { return static_cast<int>(int64Of(info[i])); }

struct Kind {
  const char* name;
  Create create;
};

const Kind kKinds[] = {
    {"update_device", [](const Args&, bool&) { return taskCreateUpdateDevice(); }},
    {"update_device_picture", updateDevicePicture},
    {"upload", upload},
    {"download",
     [](const Args& info, bool&) {
       return taskCreateDownload(wideArg(info, 1).c_str(), wideArg(info, 2).c_str());
     }},
    {"download_filelist", downloadFileList},
    {"download_linksharing",
     [](const Args& info, bool&) {
       return taskCreateDownloadLinkSharing(wideArg(info, 1).c_str(), L"");
     }},
    {"delete_key",
     [](const Args& info, bool&) { return taskCreateDeleteKey(wideArg(info, 1).c_str()); }},
    {"query_keyinfo",
     [](const Args& info, bool&) { return taskCreateQueryKeyInfo(wideArg(info, 1).c_str()); }},
    {"renew_key",
     [](const Args& info, bool&) { return taskCreateRenewKey(wideArg(info, 1).c_str()); }},
    {"nearby_publish", [](const Args&, bool&) { return taskCreatePublishNearby(); }},
    {"nearby_close", [](const Args&, bool&) { return taskCreateCloseNearby(); }},
    {"nearby_search",
     [](const Args& info, bool&) { return taskCreateSearchNearby(boolOf(info[1])); }},
    {"push_key", pushKey},
    {"query_pushkey",
     [](const Args& info, bool&) { return taskCreateQueryPushKey(wideArg(info, 1).c_str()); }},
    {"reply_pushkey",
     [](const Args& info, bool&) {
       return taskCreateReplyPushKey(wideArg(info, 1).c_str(), boolOf(info[2]));
     }},
    {"query_friend", queryFriend},
    {"register_user",
     [](const Args& info, bool&) {
       return taskCreateRegisterUser(textArg(info, 1).c_str(), textArg(info, 2).c_str());
     }},
    {"register_user_with_social",
     [](const Args& info, bool&) {
       return taskCreateRegisterUserWithSocial(textArg(info, 1).c_str(), providerArg(info, 2),
                                               textArg(info, 3).c_str());
     }},
    {"login_user",
     [](const Args& info, bool&) {
       return taskCreateLoginUser(textArg(info, 1).c_str(), textArg(info, 2).c_str());
     }},
    {"login_user_with_social",
     [](const Args& info, bool&) {
       return taskCreateLoginUserWithSocial(textArg(info, 1).c_str(), providerArg(info, 2),
                                            textArg(info, 3).c_str());
     }},
    {"login_user_with_social_password",
     [](const Args& info, bool&) {
       return taskCreateLoginUserWithSocialPassword(textArg(info, 1).c_str(), providerArg(info, 2),
                                                    textArg(info, 3).c_str(),
                                                    textArg(info, 4).c_str());
     }},
    {"change_user",
     [](const Args& info, bool&) { return taskCreateChangeUser(textArg(info, 1).c_str()); }},
    {"logout_user", [](const Args&, bool&) { return taskCreateLogoutUser(); }},
    {"get_device_list",
     [](const Args& info, bool&) { return taskCreateGetDeviceList(boolOf(info[1])); }},
    {"push_listener",
     [](const Args& info, bool&) { return taskCreatePushListener(boolOf(info[1])); }},
    {"get_mykey_list", [](const Args&, bool&) { return taskCreateGetMyKeyList(); }},
};

}  // namespace

TaskHandle* createEngineTask(const Args& info, bool& failed) {
  const std::string kind = textOf(info[0]);
  for (const Kind& k : kKinds)
    if (kind == k.name) return k.create(info, failed);
  return nullptr;
}

}  // namespace QuorlenModule
