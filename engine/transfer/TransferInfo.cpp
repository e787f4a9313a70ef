#include "transfer/TransferInfo.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "env/NetworkInfo.h"
#include "task/AuthToken.h"
#include "transfer/ActiveHttp.h"
#include "transfer/ActiveMultiHttp.h"
#include "transfer/PassiveHttp.h"
#include "transfer/PassiveMultiHttp.h"
#include "transfer/Transfer.h"
#include "util/Json.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace Quorlen {

const char* const TransferInfo::STATE_QUERY = "query";
const char* const TransferInfo::STATE_TRANSFER = "transfer";
const char* const TransferInfo::STATE_COMPLETE = "complete";
const char* const TransferInfo::STATE_CANCEL = "cancel";
const char* const TransferInfo::STATE_FAIL = "fail";
const char* const TransferInfo::STATE_WRONG_KEY = "wrong_key";
const char* const TransferInfo::STATE_NO_REQUEST = "no_request";

namespace {

constexpr const char* kServerIpMark = "{SERVER_IP}";
// The longest a "cancel" step may take, in seconds.
constexpr int kCancelStepSeconds = 5;

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return std::string();
  return std::string(range.first, range.afterLast);
}

// The host of a URL, with ":port" when it names one; false when it does not
// parse or names no host.
bool hostWithPort(const std::string& url, std::string& out) {
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &errorPos) != URI_SUCCESS) return false;
  std::string host = rangeText(uri.hostText);
  if (host.empty()) {
    uriFreeUriMembersA(&uri);
    return false;
  }
  // An IPv6 literal keeps its brackets, so that the text still fits into a URL.
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr)
    host = "[" + host + "]";
  const std::string port = rangeText(uri.portText);
  uriFreeUriMembersA(&uri);
  out = port.empty() ? host : host + ":" + port;
  return true;
}

bool leadsThroughServer(const Json::Value& element) {
  return jsonGetString(element, "url", "").find(kServerIpMark) != std::string::npos;
}

TransferInfo::FileInfo fileFromElement(const std::string& requestUrl, const Json::Value& element) {
  TransferInfo::FileInfo file;
  file.name = jsonGetWString(element, "name", L"");
  file.url = TransferInfo::resolveServerIp(requestUrl, jsonGetString(element, "url", ""));
  file.size = jsonGetUInt64(element, "size", 0);
  file.time = jsonGetInt(element, "time", 0);
  const int64_t sent = jsonGetInt64(element, "sent", -1);
  file.sent = sent < 0 ? 0 : static_cast<uint64_t>(sent);
  return file;
}

// The members of an object as jsoncpp writes them, without the braces: "" for none.
std::string membersText(const Json::Value& object) {
  const std::string text = jsonToBodyText(object);
  return text.size() < 3 ? std::string() : text.substr(1, text.size() - 3);
}

// The body of a mode step as jsonToBodyText writes it with `list` as its
// "file" member, but written entry by entry: the tree of a long list is never
// built. jsoncpp writes an object's members in the byte order of their names,
// so "file" stands between the members that sort before it and those after.
std::string bodyTextWithList(const Json::Value& body, const std::vector<ModeFileEntry>& list) {
  if (list.empty()) return jsonToBodyText(body);
  Json::Value before(Json::objectValue);
  Json::Value after(Json::objectValue);
  for (const std::string& name : body.getMemberNames())
    (name < "file" ? before : after)[name] = body[name];
  std::string text = "{" + membersText(before);
  if (text.size() > 1) text += ',';
  text += "\"file\":[";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream entryText;
  Json::Value file(Json::objectValue);
  for (size_t i = 0; i < list.size(); ++i) {
    file["name"] = toUtf8(list[i].name);
    file["size"] = Json::UInt64(list[i].size);
    file["time"] = Json::UInt(list[i].time);
    entryText.str(std::string());
    writer->write(file, &entryText);
    if (i > 0) text += ',';
    text += entryText.str();
  }
  text += ']';
  const std::string rest = membersText(after);
  if (!rest.empty()) text += ',' + rest;
  text += "}\n";
  return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

TransferInfo::TransferInfo(bool isDirect) : direct(isDirect) {
  // A request in flight also ends at the channel's own cancel, which
  // ServerInfo::request does not clear.
  ownerCanceled = &canceled;
}

TransferInfo::~TransferInfo() { delete transport; }

std::string TransferInfo::requestMode(const std::string& url, const std::wstring& key,
                                      const char* step, std::vector<ModeFileEntry> list) {
  Json::Value body(Json::objectValue);
  body["key"] = toUtf8(key);
  body["state"] = step;
  body["parallel_transfer"] = parallelTransfer;
  if (direct) body["mode"] = "direct";
  if (!blackList.empty()) {
    Json::Value& array = body["black_list"] = Json::Value(Json::arrayValue);
    for (const std::string& host : blackList) array.append(host);  // a set: ascending
  }
  NetworkInfo network;
  network.toJson(body);
  networkType = network.network_type;

  // The relay server knows the device, never the user: only the device
  // credentials go with a mode step.
  AuthToken* callerToken = authToken;
  AuthToken deviceOnly;
  if (callerToken != nullptr) {
    const AuthToken::Credentials credentials = callerToken->credentials();
    deviceOnly.setDevice(credentials.deviceId, credentials.devicePassword);
  }
  authToken = callerToken != nullptr ? &deviceOnly : nullptr;

  // Written out once for every try, the list without a tree of its own.
  if (taskTime != 0) jsonSetUInt64(body, "task_time", static_cast<uint64_t>(taskTime));
  const std::string bodyText = bodyTextWithList(body, list);
  body = Json::Value();
  const size_t listed = list.size();
  std::vector<ModeFileEntry>().swap(list);
  // Before the reply's text and list come in.
  giveBackFreedPages(listed);
  Json::Value reply;
  ModeList reading;
  reading.requestUrl = url;
  int result;
  {
    // Never left pointing at the step's list, also when the step throws.
    struct Reading {
      ModeList*& at;
      ~Reading() { at = nullptr; }
    } scope{modeList};
    modeList = &reading;
    if (std::strcmp(step, STATE_CANCEL) == 0) {
      result = requestCancel(url, bodyText, reply);
    } else {
      result = requestWithRetry(url, bodyText, reply);
    }
  }
  authToken = callerToken;
  if (result != 200) return STATE_FAIL;

  const std::string state = jsonGetString(reply, "state", "");
  retryAllowed = !jsonGetBool(reply, "no_retry", false);
  {
    std::lock_guard<std::mutex> lock(transportMutex);
    peerDeviceId = jsonGetString(reply, "peer_device_id", peerDeviceId.c_str());
  }
  parallelTransfer = jsonGetBool(reply, "parallel_transfer", false);
  parallelNumber = jsonGetInt(reply, "parallel_number", 5);
  failedByPeer = std::strcmp(step, STATE_FAIL) != 0 && state == STATE_FAIL;

  if (reply.isObject() && reply.isMember("file")) {
    Json::Value& list = reply["file"];
    std::vector<FileInfo> taken;
    bool throughServer = false;
    if (list.isArray() && reading.listed) {
      taken.swap(reading.files);
      throughServer = reading.throughServer;
      // The texts left out as held: this list takes them over.
      for (size_t i = 0; i < taken.size() && i < files.size(); ++i) {
        if (reading.sameName[i]) taken[i].name = std::move(files[i].name);
        if (reading.sameUrl[i]) taken[i].url = std::move(files[i].url);
      }
    } else {
      const Json::ArrayIndex n = list.isArray() ? list.size() : 0;
      throughServer = n > 0 && leadsThroughServer(list[0]);
      taken.reserve(n);
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        taken.push_back(fileFromElement(url, list[i]));
        // Taken: a list of many files is not held twice.
        list[i] = Json::Value();
      }
    }
    // By position: a file keeps its "done" while the list has a file there.
    const size_t kept = std::min(files.size(), taken.size());
    for (size_t i = 0; i < kept; ++i) taken[i].done = files[i].done;
    files.swap(taken);
    indexFiles();
    if (!files.empty()) {
      passive = jsonGetBool(reply, "passive", false);
      if (throughServer) viaServer = true;
    }
  }

  if (state == STATE_TRANSFER) {
    replaceTransport();
  } else if (state == STATE_COMPLETE) {
    if (startTimeSet) {
      elapsedMs = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - startTime)
                      .count() /
                  1000;
    }
  } else if (state == STATE_CANCEL || state == STATE_FAIL) {
    dropTransport();
  }
  return state;
}

bool TransferInfo::parseReply(const std::string& text, Json::Value& reply) {
  if (modeList == nullptr) return ServerInfo::parseReply(text, reply);
  ModeList& reading = *modeList;
  JsonListSink sink;
  sink.begin = [&reading](size_t count) {
    reading.files.clear();
    reading.files.reserve(count);
    reading.sameName.clear();
    reading.sameName.reserve(count);
    reading.sameUrl.clear();
    reading.sameUrl.reserve(count);
    reading.throughServer = false;
  };
  sink.element = [this, &reading](Json::Value& element) {
    if (reading.files.empty()) reading.throughServer = leadsThroughServer(element);
    FileInfo file = fileFromElement(reading.requestUrl, element);
    const size_t at = reading.files.size();
    const bool sameName = at < files.size() && files[at].name == file.name;
    const bool sameUrl = at < files.size() && files[at].url == file.url;
    if (sameName) std::wstring().swap(file.name);
    if (sameUrl) std::string().swap(file.url);
    reading.sameName.push_back(sameName);
    reading.sameUrl.push_back(sameUrl);
    reading.files.push_back(std::move(file));
  };
  const bool read = jsonParseList(text, "file", reply, reading.listed, sink);
  if (!read || !reading.listed) {
    std::vector<FileInfo>().swap(reading.files);
    std::vector<bool>().swap(reading.sameName);
    std::vector<bool>().swap(reading.sameUrl);
  }
  return read;
}

void TransferInfo::replaceTransport() {
  Transfer* made;
  if (passive)
    made = parallelTransfer ? static_cast<Transfer*>(new PassiveMultiHttp)
                            : static_cast<Transfer*>(new PassiveHttp);
  else
    made = parallelTransfer ? static_cast<Transfer*>(new ActiveMultiHttp)
                            : static_cast<Transfer*>(new ActiveHttp);
  if (useProxy) {
    made->useProxy = true;
    made->proxyUser = proxyUser;
    made->proxyPassword = proxyPassword;
  }
  if (viaServer) made->viaServer = true;

  Transfer* old;
  {
    std::lock_guard<std::mutex> lock(transportMutex);
    if (transport == nullptr) {
      startTime = std::chrono::steady_clock::now();
      startTimeSet = true;
    }
    old = transport;
    transport = made;
    // Read under the lock that publishes the transport, under which
    // setSpeedLimit() stores it: a limit set at the same moment is either
    // read here or handed to this transport.
    made->setSpeedLimit(speedLimit.load());
    // A cancel that came while the step ran must reach the new transport too.
    if (canceled.load()) made->cancel();
  }
  delete old;
}

void TransferInfo::dropTransport() {
  Transfer* old;
  {
    std::lock_guard<std::mutex> lock(transportMutex);
    old = transport;
    transport = nullptr;
  }
  // cancel() and setSpeedLimit() reach a transport only under the lock, so
  // nothing else can still be calling it.
  delete old;
}

int TransferInfo::requestCancel(const std::string& url, const std::string& bodyText,
                                Json::Value& reply) {
  // The cancel step of a cancelled channel must still reach the server, but
  // a server that takes it and answers late, or never, must not hold the
  // cancel that caused it.
  const int given = timeout;
  if (timeout <= 0 || timeout > kCancelStepSeconds) timeout = kCancelStepSeconds;
  ownerCanceled = nullptr;
  const int result = requestText(url, bodyText, reply);
  ownerCanceled = &canceled;
  timeout = given;
  return result;
}

int TransferInfo::requestWithRetry(const std::string& url, const std::string& bodyText,
                                   Json::Value& reply) {
  int count = 0;
  int result = 0;
  // A reply without a body leaves `reply` alone: never the body of a failed try.
  const Json::Value given = reply;
  while (!isCanceled()) {
    reply = given;
    result = requestText(url, bodyText, reply);
    if ((result >= 200 && result <= 299) || (result >= 400 && result <= 499)) return result;
    if (result == -1) {
      sleepSeconds(5);
      count = 0;
    }
    ++count;
    sleepSeconds(count);
    if (count >= 3) return result;
  }
  return result;
}

std::string TransferInfo::resolveServerIp(const std::string& requestUrl,
                                          const std::string& fileUrl) {
  std::string host;
  if (!hostWithPort(requestUrl, host)) return fileUrl;
  std::string result = fileUrl;
  replaceAll(result, kServerIpMark, host);
  return result;
}

void TransferInfo::addToBlackList(const std::string& url) {
  std::string host;
  if (hostWithPort(url, host)) blackList.insert(host);
}

void TransferInfo::indexFiles() {
  positionsByName.clear();
  positionsByName.reserve(files.size());
  const std::hash<std::wstring> hash;
  for (size_t i = 0; i < files.size(); ++i) positionsByName.emplace(hash(files[i].name), i);
}

void TransferInfo::markFileDone(const std::wstring& name) {
  // Keyed by hash, so that the index holds no copy of the names.
  size_t first = SIZE_MAX;
  const auto range = positionsByName.equal_range(std::hash<std::wstring>()(name));
  for (auto at = range.first; at != range.second; ++at)
    if (at->second < files.size() && at->second < first && files[at->second].name == name)
      first = at->second;
  if (first != SIZE_MAX) {
    files[first].done = true;
    return;
  }
  // Not indexed: `files` was filled without indexFiles.
  for (FileInfo& file : files) {
    if (file.name == name) {
      file.done = true;
      return;
    }
  }
}

void TransferInfo::cancel() {
  canceled = true;
  ServerInfo::cancel();
  std::lock_guard<std::mutex> lock(transportMutex);
  if (transport != nullptr) transport->cancel();
}

void TransferInfo::setSpeedLimit(uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(transportMutex);
  speedLimit = bytesPerSecond;
  if (transport != nullptr) transport->setSpeedLimit(bytesPerSecond);
}

void TransferInfo::sleepSeconds(int n) {
  // Short steps, so that a cancel ends the pause quickly.
  for (int i = 0; i < n * 10 && !isCanceled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool TransferInfo::hasTransport() {
  std::lock_guard<std::mutex> lock(transportMutex);
  return transport != nullptr;
}

std::string TransferInfo::getPeerDeviceId() {
  std::lock_guard<std::mutex> lock(transportMutex);
  return peerDeviceId;
}

}  // namespace Quorlen
