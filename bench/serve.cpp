// The engine's side of bench/local-server: one process that runs the local
// HTTP server and publishes files on it when told to, one line per command on
// standard input:
//   get FILE PATH        publish FILE as a GET source under PATH
//   put FILE SIZE PATH   publish FILE (SIZE bytes) as a PUT target under PATH;
//                        FILE "-" stores nothing, it only counts the bytes
//   reset-peak           start measuring the peak resident memory afresh
//   rss                  print "rss CURRENT_KIB PEAK_KIB"
// It answers "port N" at start, "ready" once a file is published and "done 1"
// (every byte moved) or "done 0" when its peer's request has ended.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "transfer/FileCallback.h"
#include "transfer/HttpServer.h"
#include "transfer/PassiveHttp.h"
#include "util/File.h"
#include "util/Text.h"

using namespace Quorlen;

namespace {

long statusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Publishes and waits as PassiveHttp does, with a word to the script between.
class BenchTransport : public PassiveHttp {
 public:
  bool serve(const std::string& command, const std::wstring& path, uint64_t size,
             const std::string& url) {
    const EventHandler forward = [this](const std::string& u, uint64_t done, uint64_t total,
                                        EventType type) { onEvent(u, done, total, type); };
    if (command == "get")
      addGetSource(FileCallback(url, path, this).asReader(), 0, File::size(path), url, forward,
                   &canceled);
    else
      addPutTarget(url, size, FileCallback(url, path, this).asWriter(), 0, forward, &canceled);
    std::cout << "ready" << std::endl;
    return waitForCompletion({url});
  }
};

}  // namespace

int main() {
  HttpServer::start();
  const int port = HttpServer::listenPort();
  std::cout << "port " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, file, path;
    uint64_t size = 0;
    words >> command;
    if (command == "get" || command == "put") {
      words >> file;
      if (command == "put") words >> size;
      words >> path;
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
      BenchTransport transport;
      const std::wstring target = file == "-" ? std::wstring() : fromUtf8(file);
      const bool ok = transport.serve(command, target, size, url);
      std::cout << "done " << (ok ? 1 : 0) << std::endl;
    } else if (command == "reset-peak") {
      std::ofstream("/proc/self/clear_refs") << "5";
      std::cout << "ok" << std::endl;
    } else if (command == "rss") {
      std::cout << "rss " << statusKib("VmRSS") << " " << statusKib("VmHWM") << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  HttpServer::stop();
  return 0;
}
