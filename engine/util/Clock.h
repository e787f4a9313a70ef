// The engine's clocks.
#pragma once

#include <chrono>
#include <cstdint>

namespace Quorlen {

// Wall-clock time in milliseconds since 1970-01-01 UTC (task times).
inline int64_t currentTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time in microseconds since 1970-01-01 UTC.
inline int64_t currentTimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A steady clock in microseconds, for durations and speeds.
inline int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Quorlen
