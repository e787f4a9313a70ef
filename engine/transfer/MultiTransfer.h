// The base of the parallel transports: the file operations only queue a job
// per file, and runAll() moves them all.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "transfer/Transfer.h"

namespace Quorlen {

class MultiTransfer : public Transfer {
 public:
  struct FileInfo {
    std::string url;
    Transfer::Writer writer;  // set for a download job
    Transfer::Reader reader;  // set for an upload job
    uint64_t start = 0;
    uint64_t total = 0;
  };

  // Queues the job; true. A URL already queued keeps its first job: the
  // files of two jobs at once would be recorded under the same URL, and the
  // end of one would close the descriptor that the other still uses.
  /* 2 */ bool download(const std::string& url, uint64_t total, const Writer& writer,
                        uint64_t start) override;
  /* 4 */ bool upload(const Reader& reader, uint64_t start, uint64_t total,
                      const std::string& url) override;
  // Moves every queued job; true when all of them moved completely. A
  // transport runs one pass: it takes the queue over, and the file
  // operations after it queue for a pass of their own.
  /* 10 */ virtual bool runAll(int parallelNumber) = 0;
  // After the last runAll(): frees what is still queued, with the callables
  // and their paths. Only the owner's thread.
  void releaseJobs();

 protected:
  // The queue, in the order of queueing, for a pass to move; empty afterwards.
  // Only the owner's thread.
  std::deque<FileInfo> takeJobs();

  // In the order of queueing; taken by a pass, or freed by releaseJobs() or
  // with the transport.
  std::deque<FileInfo> jobs;

 private:
  void queue(FileInfo&& job);
  // The URLs of `jobs`, seen in place: a deque keeps its elements where
  // they are as it grows.
  std::unordered_set<std::string_view> queuedUrls;
};

}  // namespace Quorlen
