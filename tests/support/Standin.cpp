#include "Standin.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "ChildProcess.h"
#include "util/Json.h"

namespace QuorlenTest {

namespace {

size_t appendToString(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headerLines) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_slist* headers = nullptr;
  for (const auto& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendToString);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

Standin::Standin(const std::string& extraArgs) {
  char dir[] = "/tmp/quorlen_standin_XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  portFile_ = std::string(dir) + "/port";
  const std::string script = std::string(QUORLEN_SOURCE_DIR) + "/tools/standin/standin.js";

  std::vector<std::string> args = {"node", script, "--port", "0", "--port-file", portFile_};
  std::istringstream extra(extraArgs);
  for (std::string a; extra >> a;) args.push_back(a);
  pid_ = startChild(args, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile_);
    if (in >> port_ && port_ > 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the stand-in service ended at its start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the stand-in service did not start");
}

Standin::~Standin() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!portFile_.empty()) {
    unlink(portFile_.c_str());
    rmdir(portFile_.substr(0, portFile_.rfind('/')).c_str());
  }
}

std::string Standin::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
std::string Standin::apiUrl() const { return baseUrl() + "api/v1/"; }
std::string Standin::pushUrl() const { return baseUrl() + "push/v1/"; }

Json::Value Standin::control(const std::string& method, const std::string& path,
                             const Json::Value& body) {
  const HttpReply reply =
      httpRequest(method, baseUrl() + "_control/" + path, Quorlen::jsonToBodyText(body));
  if (reply.status != 200)
    throw std::runtime_error("control " + method + " " + path + " answered " +
                             std::to_string(reply.status));
  Json::Value out;
  if (!reply.body.empty() && !Quorlen::jsonParse(reply.body, out))
    throw std::runtime_error("control " + path + " sent no JSON");
  return out;
}

Json::Value Standin::requests(const std::string& prefix) {
  return control("GET", "requests?path=" + prefix);
}

}  // namespace QuorlenTest
