// Holds one stream of blocks (the reads or writes of one request of a file)
// to a transport's speed limit. Each Throttle keeps its own window and is used
// by one thread at a time; a copy starts from the copied window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "transfer/Transfer.h"

namespace Quorlen {

class Throttle {
 public:
  // After a block that began at `blockStart` and left the stream at
  // `position`: waits until the bytes moved since the window began are within
  // `limit` (bytes per second; 0 is none), in steps of at most 100 ms, for at
  // most 10 s, and not at all once `canceled` is set.
  void pace(uint64_t blockStart, uint64_t position, uint64_t limit,
            const std::atomic<bool>& canceled);

 private:
  // Where the first block of the window began, and when.
  uint64_t windowStartPosition = 0;
  std::chrono::steady_clock::time_point windowStartTime;
  // The window counts from its first block on; false until that block.
  bool windowBegun = false;
};

// `reader` held to `owner`'s speed limit like the transport's own file
// readers; every callable made from the result has its own window. `owner`
// must outlive them.
Transfer::Reader throttledReader(Transfer::Reader reader, Transfer* owner);

}  // namespace Quorlen
