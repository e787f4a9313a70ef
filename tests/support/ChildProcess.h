// Starts a program of the tests in a child process that ends when the test
// process ends (the kernel sends it `deathSignal`).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace QuorlenTest {

// arguments[0] is looked up on PATH. `prepare` runs in the child before the
// program starts (descriptor changes only). Throws when fork fails.
pid_t startChild(std::vector<std::string> arguments, int deathSignal,
                 const std::function<void()>& prepare = nullptr);

}  // namespace QuorlenTest
