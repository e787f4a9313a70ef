#include "flat/UploadStreamReader.h"

#include <climits>

namespace Quorlen {

int UploadStreamReader::read(char* buffer, uint64_t offset, unsigned length) const {
  const unsigned placed = read_(buffer, offset, length, user_);
  // A count beyond the buffer would send bytes that the host never wrote.
  if (placed > length || placed > static_cast<unsigned>(INT_MAX)) return -1;
  return static_cast<int>(placed);
}

bool convertUploadStreams(const UploadStreamInfo* infos, unsigned count, UploadStreams& out) {
  out = UploadStreams();
  if (!infos) return true;
  for (unsigned i = 0; i < count; ++i) {
    const UploadStreamInfo& info = infos[i];
    if (!info.name || !info.path) return false;
    UploadStreamEntry entry;
    entry.name = info.name;
    entry.path = info.path;
    entry.size = info.size;
    entry.time = info.time;
    std::unique_ptr<UploadStreamReader> reader;
    if (info.read) {
      reader = std::make_unique<UploadStreamReader>(info.read, info.user);
      const UploadStreamReader* bound = reader.get();
      entry.reader = [bound](char* buffer, uint64_t offset, unsigned length) {
        return bound->read(buffer, offset, length);
      };
    }
    out.entries.push_back(std::move(entry));
    out.readers.push_back(std::move(reader));
  }
  return true;
}

}  // namespace Quorlen
