#include "task/ServerInfo.h"

#include <curl/curl.h>

#include <memory>

#include "env/WindowsProxyUtil.h"
#include "task/AuthToken.h"
#include "task/LogMask.h"
#include "util/Base64.h"
#include "util/Hooks.h"
#include "util/Json.h"
#include "util/Text.h"

namespace Quorlen {

namespace {

// What one reply may hold. The longest replies are file lists (a relay's
// "file", a share server's "contents"): a few hundred bytes a file, so even a
// folder of 200,000 files stays far below. A server that sends more is not
// speaking the protocol, and must not grow the process without end.
constexpr size_t kMaxReplyBytes = 128u << 20;

struct ReplyText {
  std::string text;
  bool tooLong = false;
};

size_t appendReply(char* data, size_t size, size_t count, void* target) {
  auto& reply = *static_cast<ReplyText*>(target);
  const size_t n = size * count;
  if (n > kMaxReplyBytes - reply.text.size()) {
    reply.tooLong = true;
    return 0;  // libcurl ends the exchange
  }
  reply.text.append(data, n);
  return n;
}

int abortWhenCanceled(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* info = static_cast<const ServerInfo*>(context);
  if (info->cancelRequested.load()) return 1;
  if (info->ownerCanceled != nullptr && info->ownerCanceled->load()) return 1;
  return 0;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  bool unsafeHeader = false;  // a line that must not be sent
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
  void addHeader(const std::string& line) {
    // Values come from servers too (tokens, keys): a line break in one would
    // add header lines of the sender's choosing.
    if (!isHeaderSafe(line)) {
      unsafeHeader = true;
      return;
    }
    if (curl_slist* list = curl_slist_append(headers, line.c_str())) headers = list;
  }
};

}  // namespace

int ServerInfo::request(const std::string& url, Json::Value& body, Json::Value& reply,
                        bool noBody) {
  return exchange(url, &body, nullptr, reply, noBody);
}

int ServerInfo::requestText(const std::string& url, const std::string& bodyText,
                            Json::Value& reply) {
  return exchange(url, nullptr, &bodyText, reply, false);
}

bool ServerInfo::parseReply(const std::string& text, Json::Value& reply) {
  return jsonParse(text, reply);
}

int ServerInfo::exchange(const std::string& url, Json::Value* body, const std::string* givenText,
                         Json::Value& reply, bool noBody) {
  CurlHandle handle;
  CURL* curl = handle.curl;
  if (curl == nullptr) return 0;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // URLs come from servers too (a key's relay): only the web's schemes are
  // spoken, so that none reads a local file or talks to another service.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (timeout > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  // The engine decides on the proxy alone: libcurl would otherwise follow the
  // proxy variables by itself. An empty proxy means direct.
  std::string proxy;
  if (useProxy) {
    WindowsProxyUtil proxyUtil;
    if (proxyUtil.findProxy(url.c_str()))
      proxy = proxyUtil.proxyString(proxyUser.c_str(), proxyPassword.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

  handle.addHeader("User-Agent: quorlen/1.0");
  handle.addHeader("Content-Type: application/json");
  if (!apiKey.empty()) handle.addHeader("Quorlen-Key: " + apiKey);
  std::string credentialSlot;
  if (authToken != nullptr) {
    // One consistent view, although another task may be storing a new token.
    const AuthToken::Credentials credentials = authToken->credentials();
    if (!credentials.accessToken.empty()) {
      handle.addHeader("Authorization: Bearer " + credentials.accessToken);
      credentialSlot = kLogMask;
    } else if (!credentials.deviceId.empty() && !credentials.devicePassword.empty()) {
      handle.addHeader("Authorization: Basic " +
                       base64Encode(credentials.deviceId + ":" + credentials.devicePassword));
      credentialSlot = credentials.deviceId;
    }
  }
  for (const auto& header : extraHeaders) handle.addHeader(header.first + ": " + header.second);
  if (handle.unsafeHeader) {
    printDebugFormat(boost::format("request refused: a header holds a line break or a NUL: %1%\n") %
                     url);
    return -2;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);

  std::string madeText;
  if (body != nullptr) {
    if (taskTime != 0) jsonSetUInt64(*body, "task_time", static_cast<uint64_t>(taskTime));
    madeText = jsonToBodyText(*body);
  }
  const std::string& bodyText = body != nullptr ? madeText : *givenText;
  if (!noBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyText.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodyText.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  cancelRequested = false;
  ReplyText replyBuffer;
  const std::string& replyText = replyBuffer.text;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &replyBuffer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCanceled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  // Masking reads every byte of the body and the reply: only for a reader of the log.
  const bool logged = debugHookSet();
  if (logged)
    printDebugFormat(boost::format("[REQ] %1% [%3%] => %2%\n") % url % maskedText(bodyText) %
                     credentialSlot);

  const CURLcode code = curl_easy_perform(curl);
  lastCurlCode = static_cast<int>(code);
  // Sent: a body of a long file list is not held beside the reply's tree.
  std::string().swap(madeText);

  int result;
  if (replyBuffer.tooLong) {
    printDebugFormat(boost::format("reply too long: more than %1% bytes from %2%\n") %
                     kMaxReplyBytes % url);
    result = -2;
  } else if (code != CURLE_OK) {
    const std::string error = errorText;
    // A proxy may answer 407 and close the connection before the body is read,
    // and a refused tunnel fails the exchange: the status it gave still counts.
    long connectCode = 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (connectCode == 407 || status == 407 ||
        (contains(error, "proxy") && (contains(error, "407") || contains(error, "resolve")))) {
      printDebug("proxy auth required\n");
      result = -3;
    } else {
      printDebugFormat(boost::format("server failed: %1%\n") % curl_easy_strerror(code));
      result = -1;
    }
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result = static_cast<int>(status);
    if (logged)
      printDebugFormat(boost::format("[RES] %1% (%3%) => %2%\n") % url % maskedText(replyText) %
                       result);
    if (!replyText.empty()) {
      Json::Value parsed;
      if (parseReply(replyText, parsed))
        reply = std::move(parsed);
      else if (result >= 200 && result <= 299)
        result = -2;
    }
    if (status == 407) result = -3;
  }
  return result;
}

}  // namespace Quorlen
