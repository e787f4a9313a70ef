// Collects every narrow log line of the engine while it lives (the debug
// hooks are process-wide: one capture at a time).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace QuorlenTest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that begin with the prefix.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const;
  std::string all() const;
  bool contains(const std::string& line) const;  // one whole line
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace QuorlenTest
