// The host's read function of one upload stream, bound to its user value, and
// the conversion of the host's stream entries into the upload's.
//
// A reader is called on the upload's transport threads, possibly for several
// streams at once; it holds nothing but the two values, so it adds no state
// that those threads would share. The task handle owns the readers and frees
// them only after the task's threads have ended.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "flat/FlatInterface.h"
#include "transfer/UploadStreamEntry.h"

namespace Quorlen {

class UploadStreamReader {
 public:
  UploadStreamReader(UploadStreamReadFn read, void* user) : read_(read), user_(user) {}

  // The count of bytes that the host placed; -1 when it claims more than it was asked for.
  int read(char* buffer, uint64_t offset, unsigned length) const;

 private:
  UploadStreamReadFn read_;
  void* user_;
};

// One entry per host entry, in order; an entry with a read function reads
// through the reader at its position in `readers` (null for a file entry).
struct UploadStreams {
  std::vector<UploadStreamEntry> entries;
  std::vector<std::unique_ptr<UploadStreamReader>> readers;
};

// False when an entry's name or path is null.
bool convertUploadStreams(const UploadStreamInfo* infos, unsigned count, UploadStreams& out);

}  // namespace Quorlen
