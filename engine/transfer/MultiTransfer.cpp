#include "transfer/MultiTransfer.h"

namespace Quorlen {

bool MultiTransfer::download(const std::string& url, uint64_t total, const Writer& writer,
                             uint64_t start) {
  if (queuedUrls.insert(url).second) jobs.push_back(FileInfo{url, writer, Reader(), start, total});
  return true;
}

bool MultiTransfer::upload(const Reader& reader, uint64_t start, uint64_t total,
                           const std::string& url) {
  if (queuedUrls.insert(url).second) jobs.push_back(FileInfo{url, Writer(), reader, start, total});
  return true;
}

void MultiTransfer::releaseJobs() {
  std::list<FileInfo>().swap(jobs);
  std::set<std::string>().swap(queuedUrls);
}

}  // namespace Quorlen
