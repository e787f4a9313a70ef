// The two context files, "recent.ini" (the first five pairs) and "more.ini"
// (the rest), written into a folder that the host names. Lines are
// "name,value\r\n": the name's UTF-8 bytes, the value in the codeset of the
// environment's locale with "?" for a character the codeset lacks. Limits: a
// value of at most 59 bytes (a longer one is cut at a character's end), a
// line of at most 99 bytes (a longer one is left out), a folder of at most
// 988 units (a longer one gets no files).
#pragma once

#include <string>
#include <vector>

namespace QuorlenModule {

struct ContextFileEntry {
  std::string name;    // UTF-8
  std::wstring value;  // wide
};

struct ContextFilesJob {
  std::wstring folder;
  std::vector<ContextFileEntry> entries;
};

// Writes the files on a worker thread; nothing is reported. One worker at a
// time writes the jobs in call order, so the latest call decides the files.
void writeContextFilesLater(ContextFilesJob job);
// The worker's part, on the calling thread.
void writeContextFiles(const ContextFilesJob& job);

}  // namespace QuorlenModule
