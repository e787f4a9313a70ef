/*
 * Forks and executes a program that receives a chosen signal when its parent dies.
 */
#include "ChildProcess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>

namespace QuorlenTest {

pid_t startChild(std::vector<std::string> arguments, int deathSignal,
                 const std::function<void()>& prepare) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, deathSignal);
    // A parent that died before prctl() can't trigger the signal any more; the changed parent id
    // reveals this.
    if (getppid() != parent) _exit(1);
    if (prepare) prepare();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace QuorlenTest
