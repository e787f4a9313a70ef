// One source of an upload as the host supplies it: data that the engine pulls
// through a reader, or, when the reader is empty, an ordinary file at `path`.
// Copies share nothing but the bound reader.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/Transfer.h"

namespace Quorlen {

struct UploadStreamEntry {
  std::wstring name;  // the file's name within the transfer
  std::wstring path;
  uint64_t size = 0;  // bytes
  int32_t time = 0;   // seconds since 1970
  // Called from the transports' threads, possibly for several entries at once.
  Transfer::Reader reader;
};

}  // namespace Quorlen
