#include "util/UrlEncode.h"

#include <cstring>

#include <curl/curl.h>
#include <boost/algorithm/string/replace.hpp>

#include "util/Text.h"

namespace Quorlen {

std::string urlEncode(const std::string& text) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::string();
  std::string result;
  const size_t length = std::strlen(text.c_str());
  if (char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(length))) {
    result = escaped;
    curl_free(escaped);
  }
  curl_easy_cleanup(curl);
  boost::algorithm::replace_all(result, "%20", "+");
  boost::algorithm::replace_all(result, "%2A", "*");
  boost::algorithm::replace_all(result, "~", "%7E");
  return result;
}

std::string urlEncodeWide(const std::wstring& text) { return urlEncode(toUtf8(text)); }

}  // namespace Quorlen
