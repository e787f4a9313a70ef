// The engine's side of bench/active/run: moves files with the active
// transports as one command line says and prints "seconds S peak_kib K".
//   get URL SIZE FILE                    ActiveHttp download into FILE
//   put FILE URL                         ActiveHttp upload of FILE
//   multi PARALLEL URL_PREFIX COUNT SIZE FOLDER
//                                        ActiveMultiHttp download of
//                                        URL_PREFIX<i> into FOLDER/<i>
#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "transfer/ActiveHttp.h"
#include "transfer/ActiveMultiHttp.h"
#include "util/Text.h"

using namespace Quorlen;

namespace {

long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::wstring wide(const std::string& text) { return fromUtf8(text); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  curl_global_init(CURL_GLOBAL_ALL);
  const auto began = std::chrono::steady_clock::now();
  bool ok = false;
  if (args[0] == "get" && args.size() == 4) {
    ActiveHttp http;
    ok = http.downloadFile(args[1], std::stoull(args[2]), wide(args[3]), 0);
  } else if (args[0] == "put" && args.size() == 3) {
    ActiveHttp http;
    ok = http.uploadFile(wide(args[1]), 0, args[2]);
  } else if (args[0] == "multi" && args.size() == 6) {
    ActiveMultiHttp multi;
    const int count = std::stoi(args[3]);
    const uint64_t size = std::stoull(args[4]);
    std::vector<std::string> urls;
    std::vector<std::wstring> paths;
    for (int i = 0; i < count; ++i) {
      urls.push_back(args[2] + std::to_string(i));
      paths.push_back(wide(args[5] + "/" + std::to_string(i)));
    }
    for (int i = 0; i < count; ++i) multi.downloadFile(urls[i], size, paths[i], 0);
    ok = multi.runAll(std::stoi(args[1]));
  } else {
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "seconds " << seconds << " peak_kib " << peakKib() << "\n";
  curl_global_cleanup();
  return ok ? 0 : 1;
}
