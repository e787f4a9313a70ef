#include "transfer/Throttle.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace Quorlen {

namespace {
constexpr int kSteps = 100;
constexpr std::chrono::microseconds kStep{100000};
}  // namespace

// The window counts its first block (which itself passes at once), and the
// rate is measured in microseconds: a window that left out its first block,
// or a clock of whole milliseconds, lets large blocks run well above the limit.
void Throttle::pace(uint64_t blockStart, uint64_t position, uint64_t limit,
                    const std::atomic<bool>& canceled) {
  if (limit == 0) {
    windowBegun = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A step back (a retried request) begins the window again; measured from
  // the old start the rate would look endless and every block would wait 10 s.
  if (!windowBegun || blockStart < windowStartPosition) {
    windowBegun = true;
    windowStartTime = now;
    windowStartPosition = blockStart;
    return;
  }
  const uint64_t moved = position > windowStartPosition ? position - windowStartPosition : 0;
  // The time at which the bytes moved so far are within the limit.
  const auto due = std::chrono::microseconds(static_cast<int64_t>(
      static_cast<long double>(moved) * 1e6L / static_cast<long double>(limit)));
  for (int step = 0; step < kSteps && !canceled.load(); ++step) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - windowStartTime);
    if (elapsed >= due) break;
    std::this_thread::sleep_for(std::min(kStep, due - elapsed));
  }
}

Transfer::Reader throttledReader(Transfer::Reader reader, Transfer* owner) {
  return [reader = std::move(reader), owner, throttle = Throttle()](char* buffer, uint64_t offset,
                                                                    unsigned size) mutable {
    const int n = reader(buffer, offset, size);
    if (n > 0)
      throttle.pace(offset, offset + static_cast<uint64_t>(n), owner->speedLimit.load(),
                    owner->canceled);
    return n;
  };
}

}  // namespace Quorlen
