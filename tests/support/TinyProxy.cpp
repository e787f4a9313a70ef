/*
 * Runs a tinyproxy child process for the lifetime of one object and offers the two port helpers it
 * relies on. The constructor picks a free loopback port, and startOn writes the config, spawns the
 * child and waits until the port accepts connections. The child's pid is the state that ties
 * starting to stopping: a positive value means there is a process that stop still has to end and
 * reap.
 */
#include "TinyProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace QuorlenTest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved; 0 means failure.
int freeLoopbackPort() {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  sockaddr_in address = loopback(0);
  int port = 0;
  socklen_t length = sizeof address;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(sock);
  return port;
}

bool waitForListener(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try needs a new socket, because a socket whose connect failed cannot portably be used
    // again.
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    sockaddr_in address = loopback(port);
    const bool ok = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
    : user_(user), password_(password) {
  // Another process may take the port between the probe and the start: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freeLoopbackPort();
    if (port != 0 && startOn(port)) {
      port_ = port;
      return;
    }
  }
  // The log goes into the message because dir_ is destroyed when the constructor throws.
  throw std::runtime_error("tinyproxy did not start; log: " + log());
}

TinyProxy::~TinyProxy() { stop(); }

std::string TinyProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const {
  try {
    return readFile(dir_ / "tinyproxy.log");
  } catch (...) {
    return std::string();
  }
}

bool TinyProxy::startOn(int port) {
  std::string config = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 16\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Info\n";
  if (!user_.empty()) config += "BasicAuth " + user_ + " " + password_ + "\n";
  const std::string configPath = (dir_ / "tinyproxy.conf").string();
  writeFile(configPath, config);
  const std::string logPath = (dir_ / "tinyproxy.log").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Standard error joins standard output in the log, so startup complaints show up in log() too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // With -d tinyproxy stays in the foreground, so the spawned pid is the proxy itself and can be
  // signalled and reaped.
  const char* argv[] = {"tinyproxy", "-d", "-c", configPath.c_str(), nullptr};
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn throws instead of returning false, which ends the constructor's retries:
  // another port would not help.
  if (rc != 0) throw std::runtime_error("cannot run tinyproxy (is it installed?)");
  pid_ = pid;
  if (waitForListener(port, 5000)) {
    // Still our proxy that listens, not someone else's on the same port?
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    // The child has already been reaped here, so its pid must not be signalled later.
    pid_ = -1;
    return false;
  }
  stop();
  return false;
}

void TinyProxy::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Polls for up to 250 * 20 ms = 5 s for a voluntary exit before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace QuorlenTest
