/*
 * Runs a driver program with its standard output on a pipe and turns the printed lines into events
 * and a result. A reader thread appends each line to `lines_` under `mutex_` and signals
 * `changed_`, so the queries work while the process runs and after it ended. `status_` stays
 * negative until the process is reaped by `wait()` or `kill()`, and both then join the reader so
 * that no late line is lost.
 */
#include "DriverProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "ChildProcess.h"
#include "util/Json.h"

namespace QuorlenTest {

namespace {

// "event <ms> <state> <detail> <name> <json>"
bool parseEvent(const std::string& line, DriverEvent& event) {
  // "event 120 3 7 NAME {...}" gives ms 120, state 3, detail 7 and name NAME. `getline` takes all
  // that is left, so the JSON may contain spaces. A line whose rest `jsonParse` refuses counts as
  // no event.
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != "event") return false;
  if (!(in >> event.ms >> event.state >> event.detail >> event.name)) return false;
  std::string rest;
  std::getline(in, rest);
  return Quorlen::jsonParse(rest, event.param);
}

}  // namespace

std::string DriverProcess::program() { return QUORLEN_DRIVER_PROGRAM; }

DriverProcess::DriverProcess(const std::vector<std::string>& arguments, const std::string& logPath)
    : DriverProcess(program(), arguments, logPath) {}

DriverProcess::DriverProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& logPath)
    : logPath_(logPath) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the `dup2` copy on its standard
  // output does not inherit the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = startChild(args, SIGKILL, [&] {
    dup2(pipeFds[1], STDOUT_FILENO);
    if (log >= 0) dup2(log, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
  });
  // The parent's copy of the write end has to go, or `read` would never report the end of the pipe
  // and joining the reader would hang.
  close(pipeFds[1]);
  if (log >= 0) close(log);
  reader_ = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });
}

DriverProcess::~DriverProcess() {
  // `kill()` also joins the reader. The check after it covers a reader that is still joinable,
  // since destroying a joinable `std::thread` terminates the program.
  if (status_ < 0 && pid_ > 0) kill();
  if (reader_.joinable()) reader_.join();
}

void DriverProcess::readOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // One read can bring several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" pending
    // until its newline comes.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // A last line without a newline is stored under the same lock that sets `closed_`, so a waiter
  // that sees `closed_` can also see that line.
  if (!pending.empty()) lines_.push_back(pending);
  closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> DriverProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<DriverEvent> DriverProcess::events() const {
  std::vector<DriverEvent> out;
  for (const std::string& line : lines()) {
    DriverEvent event;
    if (parseEvent(line, event)) out.push_back(event);
  }
  return out;
}

std::vector<DriverEvent> DriverProcess::eventsNamed(const std::string& name) const {
  std::vector<DriverEvent> out;
  for (const DriverEvent& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

bool DriverProcess::waitForEvent(const std::function<bool(const DriverEvent&)>& match,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `match` runs with `mutex_` held, so it must not call `lines()`, `events()` or another method
  // that takes the lock.
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines are only appended, so this index stays valid across waits and no line is parsed twice.
  // Events that came before the call count too.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      DriverEvent event;
      if (parseEvent(lines_[checked], event) && match(event)) return true;
    }
    if (closed_) return false;
    // A time-out ends the wait only when no unchecked line is left; otherwise the loop scans once
    // more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size())
      return false;
  }
}

bool DriverProcess::waitForEventNamed(const std::string& name,
                                      std::chrono::milliseconds timeout) const {
  return waitForEvent([&](const DriverEvent& e) { return e.name == name; }, timeout);
}

std::string DriverProcess::waitForKey(std::chrono::milliseconds timeout) const {
  std::string key;
  waitForEvent(
      [&](const DriverEvent& e) {
        if (e.name != "PREPARING_UPDATED_KEY") return false;
        key = e.param["key"].asString();
        return true;
      },
      timeout);
  return key;
}

int DriverProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped process cannot be waited for again, so later calls return the stored status.
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit status 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // `kill()` stores 137 in `status_`, so only this call returns -1 and a later `wait()`
      // returns 137.
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pipe ends with the process; let the reader take the last lines.
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string DriverProcess::resultName() const {
  for (const std::string& line : lines()) {
    std::istringstream in(line);
    std::string word, detail, name;
    // "result 0 FINISHED_SUCCESS {...}" gives its third word; the JSON after it is not looked at
    // here.
    if (in >> word >> detail >> name && word == "result") return name;
  }
  return std::string();
}

Json::Value DriverProcess::result() const {
  for (const std::string& line : lines()) {
    if (line.rfind("result ", 0) != 0) continue;
    std::istringstream in(line);
    std::string word, detail, name, rest;
    in >> word >> detail >> name;
    std::getline(in, rest);
    Json::Value v;
    // A result line with unreadable JSON is passed over; without a readable one the caller gets a
    // null value.
    if (Quorlen::jsonParse(rest, v)) return v;
  }
  return Json::Value();
}

void DriverProcess::signal(int number) {
  // Once the process is reaped the system may give its number to another one, so no signal goes
  // out after that.
  if (status_ < 0 && pid_ > 0) ::kill(pid_, number);
}

void DriverProcess::kill() {
  if (status_ >= 0 || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // Reaping comes before the join because the reader ends when the pipe's write end closes.
  waitpid(pid_, &raw, 0);
  status_ = 128 + SIGKILL;
  if (reader_.joinable()) reader_.join();
}

std::string DriverProcess::diagnostics() const {
  std::ostringstream out;
  out << "--- driver output:\n";
  for (const std::string& line : lines()) out << line << "\n";
  std::ifstream log(logPath_);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Only the last 6000 bytes of the log are kept, with "..." marking the cut.
  if (text.size() > 6000) text = "..." + text.substr(text.size() - 6000);
  out << "--- driver log (" << logPath_ << "):\n" << text;
  return out.str();
}

}  // namespace QuorlenTest
