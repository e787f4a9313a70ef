// One file of a file list as the relay server and the key records name it.
#pragma once

#include <cstdint>
#include <string>

namespace Quorlen {

struct ModeFileEntry {
  std::wstring name;
  uint64_t size = 0;  // bytes
  uint32_t time = 0;  // seconds since 1970-01-01 UTC
};

}  // namespace Quorlen
