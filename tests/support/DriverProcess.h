// One engine in a process of its own: runs the test driver
// (tests/support/driver) with a command line, collects the lines it prints
// and lets a test wait for them, signal the process or kill it. The process
// is killed with the object, or with the test process if that dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace QuorlenTest {

// One "event" line of the driver.
struct DriverEvent {
  long long ms = 0;  // the driver's clock
  int state = 0;
  int detail = 0;
  std::string name;  // the detailed code's name
  Json::Value param;
};

class DriverProcess {
 public:
  // The path of the driver program that the build made.
  static std::string program();

  // Starts the driver with these arguments; its standard error goes to logPath.
  DriverProcess(const std::vector<std::string>& arguments, const std::string& logPath);
  // Another driver program that prints the same lines.
  DriverProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& logPath);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() const;
  std::vector<DriverEvent> events() const;
  std::vector<DriverEvent> eventsNamed(const std::string& name) const;
  // Waits until an event satisfies the predicate; false when the time ran out
  // or the driver ended first.
  bool waitForEvent(const std::function<bool(const DriverEvent&)>& match,
                    std::chrono::milliseconds timeout) const;
  bool waitForEventNamed(const std::string& name, std::chrono::milliseconds timeout) const;
  // The key that the task reported (PREPARING_UPDATED_KEY); empty when none came in time.
  std::string waitForKey(std::chrono::milliseconds timeout) const;

  // Waits for the end of the process: its exit status, -1 on time-out (the
  // process is then killed), 128 + n after signal n.
  int wait(std::chrono::milliseconds timeout);
  // The name of the detailed code of the "result" line ("FINISHED_SUCCESS", ...);
  // empty before the process printed it.
  std::string resultName() const;
  // The "result" line's values: key, peer, files.
  Json::Value result() const;

  void signal(int number);
  // SIGKILL and wait: the engine gets no chance to clean anything up.
  void kill();

  // The driver's output and the end of its log, for the message of a failed check.
  std::string diagnostics() const;

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  int status_ = -1;
  std::string logPath_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;  // the output pipe reached its end
};

}  // namespace QuorlenTest
