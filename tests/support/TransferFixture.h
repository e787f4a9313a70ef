// Pieces shared by the transport and local-server tests: a record of the
// events a transport reports, and a fixture that fails a test which leaves a
// descriptor open. LogCapture.h captures the engine's debug lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "transfer/Transfer.h"

namespace QuorlenTest {

struct RecordedEvent {
  std::string url;
  uint64_t done;
  uint64_t total;
  Quorlen::Transfer::EventType type;
  bool operator==(const RecordedEvent& other) const {
    return url == other.url && done == other.done && total == other.total && type == other.type;
  }
};
std::ostream& operator<<(std::ostream& out, const RecordedEvent& event);

// Thread-safe: events come from the server's connection threads.
class EventRecorder {
 public:
  Quorlen::Transfer::EventHandler handler();
  std::vector<RecordedEvent> events() const;
  // The events of one type, in order.
  std::vector<RecordedEvent> ofType(Quorlen::Transfer::EventType type) const;
  // Waits until `count` events of `type` arrived; false after `seconds`.
  bool waitFor(Quorlen::Transfer::EventType type, size_t count, int seconds = 30) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Counts the process's descriptors before and after each test: from before
// the members of the derived fixture are made until after they are gone.
class DescriptorCheck : public testing::Test {
 protected:
  DescriptorCheck();
  ~DescriptorCheck() override;

 private:
  int before_ = 0;
};

// A share of the local HTTP server for the scope of a test.
class ServerShare {
 public:
  ServerShare();
  ~ServerShare();
  int port() const;
};

}  // namespace QuorlenTest
