#include "transfer/DownloadLinkSharingTask.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include "env/LocalDeviceInfo.h"
#include "task/AuthToken.h"
#include "util/Hooks.h"
#include "util/Json.h"
#include "util/Settings.h"
#include "util/Text.h"
#include "util/UrlEncode.h"

namespace Quorlen {

namespace {

// The share server's answer codes.
constexpr const char* kRcodeAccessTokenRefused = "4000400112";
constexpr const char* kRcodeUnknownKey = "4000201016";
constexpr int kRounds = 2;
// The request result of a reply that breaks the protocol.
constexpr int kProtocolError = -2;

// The names of the stored values.
constexpr const char* kStoredAuthKey = "auth_key";
constexpr const char* kStoredDeviceId = "device_id";
constexpr const char* kStoredShareServer = "share_server";
constexpr const char* kStoredRefreshToken = "refresh_token";
constexpr const char* kStoredAccessToken = "access_token";
constexpr const char* kStoredUid = "orvelan_uid";

// How the partner service knows this client.
constexpr int kExtDeviceType = 5;
constexpr int kExtOsType = 10;
constexpr const char* kPackageVersion = "0.0.1";
constexpr const char* kPackageCode = "001";

bool isWebScheme(const std::string& scheme) {
  const std::string lower = toLowerAscii(scheme);
  return lower == "http" || lower == "https";
}

// Only web addresses are fetched: a "file:" or other URL from the network
// would reach something that no share server may name.
bool isWebUrl(const std::string& url) {
  const size_t colon = url.find("://");
  return colon != std::string::npos && isWebScheme(url.substr(0, colon));
}

// A size that the share server gave as a byte count. Any other reads as 0,
// and a file of 0 bytes is done as soon as it begins, whatever its URL holds.
bool hasByteCount(const Json::Value& element) {
  if (!element.isObject()) return false;
  static constexpr char kSize[] = "size";
  const Json::Value* size = element.find(kSize, kSize + sizeof kSize - 1);
  return size != nullptr && size->isNumeric() &&
         jsonGetUInt64(element, "size", 0) == jsonGetUInt64(element, "size", 1);
}

// The URLs of one contents list, each made distinct: the URL itself, or for
// one that an earlier file has, the same URL with a fragment of its own. The
// request is the same (a fragment is not sent), and the transfer tells the
// files apart.
class DistinctUrls {
 public:
  std::string take(const std::string& url) {
    if (taken.insert(url).second) return url;
    const char* mark = url.find('#') == std::string::npos ? "#" : "-";
    // Copies below the next one were all taken when they were tried, and
    // taken names are never freed: the search goes on from there.
    int& copy = nextCopy.emplace(url, 1).first->second;
    std::string unique;
    do unique = url + mark + std::to_string(copy++);
    while (!taken.insert(unique).second);
    return unique;
  }

 private:
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, int> nextCopy;  // by the URL as listed
};

// A key as a piece of a path: percent-encoded, and a space as %20, not as the
// form encoding's "+".
std::string pathPiece(const std::wstring& key) {
  return boost::algorithm::replace_all_copy(urlEncodeWide(key), "+", "%20");
}

}  // namespace

DownloadLinkSharingTask::LSTransferInfo::LSTransferInfo() : TransferInfo(false) {}

void DownloadLinkSharingTask::LSTransferInfo::keep(const char* name, const std::string& value) {
  if (store != nullptr) store->setValue(name, value);
}

void DownloadLinkSharingTask::LSTransferInfo::loadTokens(Option* from, const std::string& key) {
  store = from;
  authKey = key;
  const auto stored = [from](const char* name) {
    return from != nullptr ? from->getValue(name) : std::string();
  };
  shareServer = stored(kStoredShareServer);
  refreshToken = stored(kStoredRefreshToken);
  accessToken = stored(kStoredAccessToken);
  partnerUid = stored(kStoredUid);
}

bool DownloadLinkSharingTask::LSTransferInfo::needsRegistration() const {
  return shareServer.empty() || partnerUid.empty() || refreshToken.empty();
}

int DownloadLinkSharingTask::LSTransferInfo::registerPartner() {
  const std::string url = Settings::partnerRegisterUrl();
  if (url.empty()) {
    printDebug("partner registration address is not set\n");
    return 0;
  }
  std::string extUid = LocalDeviceInfo().device_uid;
  extUid.erase(std::remove(extUid.begin(), extUid.end(), '-'), extUid.end());
  Json::Value body(Json::objectValue);
  Json::Value& user = body["ext_user_info"];
  user["ext_uid"] = extUid;
  user["ext_did"] = localDeviceId;
  user["ext_dvc_type"] = kExtDeviceType;
  user["ext_os_type"] = kExtOsType;
  body["pkg"]["pv"] = kPackageVersion;
  body["pkg"]["vc"] = kPackageCode;

  extraHeaders = {{"Authorization", authKey}};
  Json::Value reply;
  const int result = request(url, body, reply, false);
  extraHeaders.clear();
  if (result != 200) return result;

  const std::string uid = jsonGetString(reply, "uid", "");
  const std::string refresh = jsonGetString(reply, "refresh_token", "");
  const std::string access = jsonGetString(reply, "access_token", "");
  if (!isHeaderSafe(uid) || !isHeaderSafe(refresh) || !isHeaderSafe(access)) {
    printDebug("partner registration answered a value that cannot be sent\n");
    return kProtocolError;
  }
  partnerUid = uid;
  refreshToken = refresh;
  accessToken = access;
  keep(kStoredUid, partnerUid);
  keep(kStoredRefreshToken, refreshToken);
  keep(kStoredAccessToken, accessToken);

  const Json::Value urls = reply.isObject() ? reply.get("urls", Json::Value()) : Json::Value();
  const std::string scheme = jsonGetString(urls, "scheme", "https");
  const std::string address = jsonGetString(urls, "address", Settings::partnerAddress().c_str());
  const int port = jsonGetInt(urls, "port", 443);
  if (address.empty() || !isWebScheme(scheme)) {
    // Nowhere to go: the round ends without a request to an empty host.
    printDebug("partner share server address is not known\n");
    shareServer.clear();
    return result;
  }
  shareServer = (boost::format("%1%://%2%:%3%") % scheme % address % port).str();
  keep(kStoredShareServer, shareServer);
  return result;
}

int DownloadLinkSharingTask::LSTransferInfo::refreshAccessToken() {
  extraHeaders = {{"Authorization", authKey}, {"Uid", partnerUid}, {"Refresh-Token", refreshToken}};
  Json::Value body;
  Json::Value reply;
  const int result = request(shareServer + "/authorization", body, reply, false);
  extraHeaders.clear();
  if (result == 200) {
    const std::string access = jsonGetString(reply, "access_token", "");
    if (!isHeaderSafe(access)) {
      printDebug("share server answered an access token that cannot be sent\n");
      return kProtocolError;
    }
    accessToken = access;
    keep(kStoredAccessToken, accessToken);
  } else if (result == 400) {
    // The next round registers again; what is stored stays until then.
    partnerUid.clear();
    refreshToken.clear();
  }
  return result;
}

bool DownloadLinkSharingTask::LSTransferInfo::takeContents(const Json::Value& contents) {
  const Json::ArrayIndex n = contents.size();
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    if (!isWebUrl(jsonGetString(contents[i], "original", ""))) {
      printDebug("share server named a file URL that is no web address\n");
      return false;
    }
    if (!hasByteCount(contents[i])) {
      printDebug("share server named a file size that is no byte count\n");
      return false;
    }
  }
  // The transfer knows a file by its URL; two files with the same bytes may
  // share one (a store that keeps each content once).
  DistinctUrls distinct;
  std::vector<std::string> urls(n);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    if (isCanceled()) return false;  // a long list ends with the step, nothing changed
    urls[i] = distinct.take(jsonGetString(contents[i], "original", ""));
  }
  files.resize(n);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& element = contents[i];
    FileInfo& file = files[i];
    file.name = jsonGetWString(element, "name", L"");
    file.url = std::move(urls[i]);
    file.size = jsonGetUInt64(element, "size", 0);
  }
  indexFiles();

  // Always a parallel active transport, whose URLs lead through a server.
  passive = false;
  parallelTransfer = true;
  replaceTransport();
  transport->viaServer = true;
  return true;
}

std::string DownloadLinkSharingTask::LSTransferInfo::requestMode(
    const std::string&, const std::wstring& key, const char* step,
    std::vector<ModeFileEntry>) {
  if (std::strcmp(step, STATE_TRANSFER) != 0 && std::strcmp(step, STATE_QUERY) != 0) return step;

  // The share server knows neither the engine's API key nor its credentials.
  apiKey.clear();
  if (authToken != nullptr) {
    localDeviceId = authToken->credentials().deviceId;
    authToken = nullptr;
  }

  // The share server names its keys in lower case.
  const std::string downloadUrl = "/download/" + pathPiece(toLowerWide(key));
  int status = 0;
  for (int round = 0; round < kRounds && !isCanceled(); ++round) {
    if (needsRegistration()) {
      status = registerPartner();
      if (status != 200) continue;
    }
    if (shareServer.empty()) {
      status = 0;
      continue;
    }
    if (accessToken.empty()) {
      status = refreshAccessToken();
      if (status != 200) continue;
    }

    extraHeaders = {{"Authorization", authKey}, {"Uid", partnerUid}, {"Access-Token", accessToken}};
    Json::Value body;
    Json::Value reply;
    status = request(shareServer + downloadUrl, body, reply, true);
    extraHeaders.clear();

    const std::string rcode = jsonGetString(reply, "rcode", "");
    if (status == 400 || rcode == kRcodeAccessTokenRefused) accessToken.clear();
    if (rcode == kRcodeUnknownKey) return STATE_WRONG_KEY;
    if (reply.isObject() && reply["contents"].isArray()) {
      if (!takeContents(reply["contents"])) return STATE_FAIL;
      break;
    }
  }
  return status == 200 ? step : STATE_FAIL;
}

DownloadLinkSharingTask::DownloadLinkSharingTask(const std::wstring& key,
                                                 const std::wstring& downloadPath)
    : DownloadTask(&lsChannel, key, downloadPath) {
  resume = false;
}

DownloadLinkSharingTask::~DownloadLinkSharingTask() {
  // The worker steps on lsChannel, which goes before the download's own
  // destructor could stop it.
  stopThreads();
}

void DownloadLinkSharingTask::setOption(BaseTask::Option& option) {
  DownloadTask::setOption(option);
  resume = false;
  store = optionAs<Option>(option);
}

int DownloadLinkSharingTask::requestKey() {
  postEvent(PREPARING, PREPARING_REQUEST_KEY, nullptr);
  if (store != nullptr) {
    authKey = store->getValue(kStoredAuthKey);
    std::string stored = store->getValue(kStoredDeviceId);
    const auto values = lockValues();
    deviceId = std::move(stored);
  }
  if (authKey.empty()) {
    Json::Value reply;
    const int result = request(makeApiUrl("key/search", pathPiece(key)), reply);
    if (result == 404 || (result == 200 && !jsonGetBool(reply, "is_link_sharing", false))) {
      postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
      return 404;
    }
    if (result != 200) return result;
    authKey = jsonGetString(reply, "authz_key", "");
    if (!isHeaderSafe(authKey)) {
      // It goes into every request to the partner service.
      printDebug("key search answered an authorisation key that cannot be sent\n");
      authKey.clear();
      return kProtocolError;
    }
    {
      const auto values = lockValues();
      deviceId = jsonGetString(reply, "device_id", "");
    }
    if (store != nullptr) {
      store->setValue(kStoredAuthKey, authKey);
      store->setValue(kStoredDeviceId, deviceId);
    }
  }

  mode = MODE_UPLOAD;
  lsChannel.loadTokens(store, authKey);
  if (lsChannel.needsRegistration() && Settings::partnerRegisterUrl().empty()) {
    // Nothing to register with: the share server cannot be reached.
    printDebug("partner registration address is not set\n");
    postEvent(ERROR, ERROR_SERVER_NETWORK, nullptr);
    return 0;
  }
  postEvent(PREPARING, PREPARING_UPDATED_KEY, &key);
  return 200;
}

}  // namespace Quorlen
