#include "transfer/Transfer.h"

#include "transfer/FileCallback.h"
#include "util/File.h"

namespace Quorlen {

Transfer::Transfer() = default;

Transfer::~Transfer() {
  // A request that never reported its end (its entry was withdrawn while it
  // still ran) leaves its file here.
  for (const auto& entry : openFiles) File::close(entry.second);
}

bool Transfer::downloadFile(const std::string& url, uint64_t total, const std::wstring& path,
                            uint64_t start) {
  return download(url, total, FileCallback(url, path, this).asWriter(), start);
}

bool Transfer::uploadFile(const std::wstring& path, uint64_t start, const std::string& url) {
  if (!File::exists(path)) return false;
  const uint64_t total = File::size(path);
  return upload(FileCallback(url, path, this).asReader(), start, total, url);
}

void Transfer::cancel() { canceled = true; }

bool Transfer::hasConnectionError() { return false; }

bool Transfer::hasFileError() { return false; }

void Transfer::setSpeedLimit(uint64_t bytesPerSecond) { speedLimit = bytesPerSecond; }

void Transfer::onEvent(const std::string& url, uint64_t done, uint64_t total, EventType type) {
  if (type == EVENT_END) {
    std::lock_guard<std::mutex> lock(openFilesMutex);
    const auto found = openFiles.find(url);
    if (found != openFiles.end()) {
      File::close(found->second);
      openFiles.erase(found);
    }
  }
  if (eventHandler) eventHandler(url, done, total, type);
}

}  // namespace Quorlen
