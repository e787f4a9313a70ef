/*
 * Records transport events for later assertions, compares descriptor counts around a test, and
 * ties the local HTTP server to a scope. Transport threads append events under the recorder's
 * mutex, while the test thread reads copies or blocks until enough have arrived.
 */
#include "TransferFixture.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "TempDir.h"
#include "transfer/HttpServer.h"
#include "util/Hooks.h"

namespace QuorlenTest {

using Quorlen::Transfer;

std::ostream& operator<<(std::ostream& out, const RecordedEvent& event) {
  return out << "{" << event.url << ", " << event.done << ", " << event.total << ", "
             << static_cast<int>(event.type) << "}";
}

Transfer::EventHandler EventRecorder::handler() {
  // The handler captures this, so the recorder must outlive whatever may still call it.
  return [this](const std::string& url, uint64_t done, uint64_t total, Transfer::EventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({url, done, total, type});
    changed_.notify_all();
  };
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::ofType(Transfer::EventType type) const {
  std::vector<RecordedEvent> found;
  // events() takes the lock and returns a copy; holding the mutex here as well would deadlock.
  for (const RecordedEvent& e : events())
    if (e.type == type) found.push_back(e);
  return found;
}

bool EventRecorder::waitFor(Transfer::EventType type, size_t count, int seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate counts the whole record, so events that came before the call count too.
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
             return e.type == type;
           })) >= count;
  });
}

DescriptorCheck::DescriptorCheck() {
  // libcurl opens what it keeps for the process at its first use.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  EXPECT_TRUE(curlReady);
  // Taken after curl's global setup, so descriptors it keeps are not reported as leaks.
  before_ = openDescriptorCount();
}

DescriptorCheck::~DescriptorCheck() {
  EXPECT_EQ(openDescriptorCount(), before_) << "descriptors left open by the test";
}

ServerShare::ServerShare() { Quorlen::HttpServer::start(); }

ServerShare::~ServerShare() { Quorlen::HttpServer::stop(); }

int ServerShare::port() const { return Quorlen::HttpServer::listenPort(); }

}  // namespace QuorlenTest
