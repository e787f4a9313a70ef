// Helpers of the flat interface's tests: a host listener that records events
// through TaskEvents, a run of a task through the interface, options for the
// stand-in, and the way from a handle to the object behind it for the tests
// that look inside.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Standin.h"
#include "TaskEvents.h"
#include "flat/FlatInterface.h"

namespace Quorlen {
class TaskHandle;
}

namespace QuorlenTest {

// The text of a public event's parameter: the key (12), the device id (9),
// "name size sent excluded" of a progress view (state 4), the names of a file
// list (15); empty for other events.
std::string describeFlatEvent(int state, int detail, const void* param);

// The host listener: `user` is the TaskEvents that records.
void recordFlatEvent(int state, int detail, const void* param, void* user);
// Installs `events` as the task's listener.
void listenFlat(TaskHandle* task, TaskEvents& events);
// Starts the task and waits for its end; the public detail of its FINISHED
// event, 0 when the run did not end in time (it is then cancelled).
int runFlat(TaskHandle* task, TaskEvents& events,
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A new option with the stand-in's API and push addresses.
OptionValue* standinOption(const Standin& standin);

// The object behind a registered handle; fails the test for another one.
Quorlen::TaskHandle& internalTask(TaskHandle* task);

std::string utf8(const wchar_t* text);

// Reads a number of a value channel.
int32_t numberOf(void* out);

}  // namespace QuorlenTest
