#include "transfer/MultiTransfer.h"

namespace Quorlen {

bool MultiTransfer::download(const std::string& url, uint64_t total, const Writer& writer,
                             uint64_t start) {
  if (queuedUrls.count(url) == 0) queue(FileInfo{url, writer, Reader(), start, total});
  return true;
}

bool MultiTransfer::upload(const Reader& reader, uint64_t start, uint64_t total,
                           const std::string& url) {
  if (queuedUrls.count(url) == 0) queue(FileInfo{url, Writer(), reader, start, total});
  return true;
}

void MultiTransfer::queue(FileInfo&& job) {
  jobs.push_back(std::move(job));
  queuedUrls.insert(jobs.back().url);
}

std::deque<MultiTransfer::FileInfo> MultiTransfer::takeJobs() {
  // The URLs are seen in the jobs: they go first.
  std::unordered_set<std::string_view>().swap(queuedUrls);
  std::deque<FileInfo> taken;
  taken.swap(jobs);
  return taken;
}

void MultiTransfer::releaseJobs() { takeJobs(); }

}  // namespace Quorlen
