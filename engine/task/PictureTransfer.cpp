#include "task/PictureTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "util/Hooks.h"

namespace Quorlen {

namespace {

struct UploadSource {
  const std::vector<uint8_t>* bytes;
  const PicturePace* pace;
  size_t position = 0;
};

// Far above any profile picture or thumbnail; a server that sends more (or
// never ends its body) is refused instead of growing the process.
constexpr size_t kMaxPictureBytes = 16u << 20;

size_t appendBytes(char* data, size_t size, size_t count, void* target) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(target);
  const size_t n = size * count;
  // A short count makes the library end the exchange with a write error.
  if (n > kMaxPictureBytes - bytes->size()) return 0;
  bytes->insert(bytes->end(), data, data + n);
  return n;
}

size_t readBytes(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<UploadSource*>(source);
  const size_t left = upload->bytes->size() - upload->position;
  const size_t n = std::min(left, size * count);
  if (n == 0) return 0;
  std::memcpy(buffer, upload->bytes->data() + upload->position, n);
  upload->position += n;
  if (*upload->pace) (*upload->pace)(upload->position - n, upload->position);
  return n;
}

// A reply whose body is of no interest: taken and dropped, however long it is.
size_t dropBytes(char*, size_t size, size_t count, void*) { return size * count; }

int abortWhenCanceled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// What both exchanges share. The pictures never take the proxy, whatever the
// proxy variables say; a stalled server is given up after 30 s without data.
void setCommonOptions(CURL* curl, const std::string& url, const std::atomic<bool>* canceled,
                      char* errorText) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The URLs come from the server's replies: web addresses only, redirects too
  // (a file:// or other scheme would read or write local files).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (canceled != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCanceled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(canceled));
  }
}

std::string errorOf(CURLcode code, const char* errorText) {
  return errorText[0] ? errorText : curl_easy_strerror(code);
}

}  // namespace

bool downloadPicture(const std::string& url, std::vector<uint8_t>& bytes,
                     const std::atomic<bool>* canceled) {
  // The buffer may hold an earlier picture (a task run again): start empty.
  bytes.clear();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char errorText[CURL_ERROR_SIZE] = {0};
  setCommonOptions(curl, url, canceled, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code != CURLE_OK)
    printDebugFormat(boost::format("download picture failed: %1%\n") % errorOf(code, errorText));
  else
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  printDebugFormat(boost::format("responseCode: %1%\n") % status);
  curl_easy_cleanup(curl);
  if (status == 200) return true;
  bytes.clear();
  return false;
}

bool uploadPicture(const std::string& url, const std::vector<uint8_t>& bytes,
                   const std::atomic<bool>* canceled, const PicturePace& pace) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char errorText[CURL_ERROR_SIZE] = {0};
  setCommonOptions(curl, url, canceled, errorText);
  UploadSource source{&bytes, &pace};
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBytes);
  curl_easy_setopt(curl, CURLOPT_READDATA, &source);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: image/jpeg");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The reply body is of no interest; keep it off standard output, and out
  // of memory too.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBytes);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code != CURLE_OK)
    printDebugFormat(boost::format("upload picture failed: %1%\n") % errorOf(code, errorText));
  else
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return status == 200;
}

}  // namespace Quorlen
