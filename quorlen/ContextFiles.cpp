#include "ContextFiles.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/Text.h"

namespace QuorlenModule {

namespace {

constexpr size_t kValueBytes = 59;
constexpr size_t kLineBytes = 99;
constexpr size_t kFolderUnits = 988;
constexpr size_t kRecentEntries = 5;

// The codeset of the locale that the environment names (LC_ALL, LC_CTYPE,
// LANG). The host never sets the process's locale from it, and it is left
// alone here; when the machine lacks the named locale, the process's codeset.
std::string environmentCodeset() {
  const locale_t environment = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (environment == static_cast<locale_t>(0)) return nl_langinfo(CODESET);
  std::string codeset = nl_langinfo_l(CODESET, environment);
  freelocale(environment);
  return codeset;
}

// The value in the codeset, character by character, "?" for one the codeset
// cannot hold; cut where the next character would pass the limit.
std::string inCodeset(const std::wstring& value, const std::string& codeset) {
  iconv_t convert = iconv_open(codeset.c_str(), "WCHAR_T");
  std::string out;
  for (wchar_t c : value) {
    char bytes[16];
    size_t length = 0;
    if (convert != reinterpret_cast<iconv_t>(-1)) {
      char* in = reinterpret_cast<char*>(&c);
      size_t inLeft = sizeof(c);
      char* outPtr = bytes;
      size_t outLeft = sizeof(bytes);
      if (iconv(convert, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1))
        length = sizeof(bytes) - outLeft;
      iconv(convert, nullptr, nullptr, nullptr, nullptr);
    }
    const std::string converted = length ? std::string(bytes, length) : std::string("?");
    if (out.size() + converted.size() > kValueBytes) break;
    out += converted;
  }
  if (convert != reinterpret_cast<iconv_t>(-1)) iconv_close(convert);
  return out;
}

void writeFile(const std::string& path, const std::string& codeset,
               std::vector<ContextFileEntry>::const_iterator begin,
               std::vector<ContextFileEntry>::const_iterator end) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (auto entry = begin; entry != end; ++entry) {
    const std::string line = entry->name + "," + inCodeset(entry->value, codeset) + "\r\n";
    if (line.size() > kLineBytes) continue;
    // A failed write is ignored, as every failure of these files is.
    if (write(fd, line.data(), line.size()) < 0) break;
  }
  close(fd);
}

}  // namespace

void writeContextFiles(const ContextFilesJob& job) {
  if (job.folder.size() > kFolderUnits) return;
  const std::string folder = Quorlen::toUtf8(job.folder);
  const std::string codeset = environmentCodeset();
  const auto split = job.entries.begin() + std::min(job.entries.size(), kRecentEntries);
  writeFile(folder + "/recent.ini", codeset, job.entries.begin(), split);
  unlink((folder + "/more.ini").c_str());
  if (split != job.entries.end())
    writeFile(folder + "/more.ini", codeset, split, job.entries.end());
}

namespace {

// The jobs not yet written, and whether a writer drains them. Two writers at
// once would interleave their lines in one file; one writer in call order
// leaves each file as the latest call wrote it. Never destroyed: a writer may
// still run while the process exits.
struct PendingJobs {
  std::mutex mutex;
  std::deque<ContextFilesJob> jobs;
  bool writing = false;
};

PendingJobs& pending() {
  static auto* jobs = new PendingJobs;
  return *jobs;
}

void writePending() {
  PendingJobs& queue = pending();
  for (;;) {
    ContextFilesJob job;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (queue.jobs.empty()) {
        queue.writing = false;
        return;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    writeContextFiles(job);
  }
}

}  // namespace

void writeContextFilesLater(ContextFilesJob job) {
  PendingJobs& queue = pending();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.jobs.push_back(std::move(job));
  if (queue.writing) return;
  try {
    std::thread(writePending).detach();
    queue.writing = true;
  } catch (const std::system_error&) {
    // No thread now: the job waits for the next call's writer.
  }
}

}  // namespace QuorlenModule
