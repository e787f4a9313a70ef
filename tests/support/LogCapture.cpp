/*
 * Collects the text passed to the debug hook for as long as the object lives. The hook and the
 * queries share `lines_` under `mutex_`, and the searches work on a copy taken by `lines()`.
 */
#include "LogCapture.h"

#include <algorithm>

#include "util/Hooks.h"

namespace QuorlenTest {

LogCapture::LogCapture() {
  Quorlen::setDebugHooks(
      [this](int, const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text ? text : "");
      },
      nullptr);
}

// The hook holds `this`, so it is taken out before the members are destroyed.
LogCapture::~LogCapture() { Quorlen::setDebugHooks(nullptr, nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::linesStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& line : lines())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

std::string LogCapture::all() const {
  std::string out;
  // Joined without separators, exactly as the texts arrived.
  for (const std::string& line : lines()) out += line;
  return out;
}

bool LogCapture::contains(const std::string& line) const {
  const std::vector<std::string> all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace QuorlenTest
