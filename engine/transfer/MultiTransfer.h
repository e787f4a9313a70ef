// The base of the parallel transports: the file operations only queue a job
// per file, and runAll() moves them all.
#pragma once

#include <list>
#include <set>
#include <string>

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
  // transport runs one pass: what is left of the queue after it goes with
  // releaseJobs().
  /* 10 */ virtual bool runAll(int parallelNumber) = 0;
  // After the last runAll(): frees the queue, with the callables and their
  // paths. Only the owner's thread.
  void releaseJobs();

 protected:
  // In the order of queueing; freed by releaseJobs() or with the transport.
  std::list<FileInfo> jobs;

 private:
  std::set<std::string> queuedUrls;
};

}  // namespace Quorlen
