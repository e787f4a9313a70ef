// The three process-wide registries of the flat interface, and the casts
// between the interface's opaque handles and the objects they stand for.
// Each registry takes its own lock (see Registry.h).
#pragma once

#include "flat/AuthTokenHandle.h"
#include "flat/FlatInterface.h"
#include "flat/OptionValue.h"
#include "flat/Registry.h"
#include "flat/TaskHandle.h"

namespace Quorlen {

Registry<TaskHandle>& taskRegistry();
Registry<OptionValue>& taskOptionRegistry();
Registry<AuthTokenHandle>& authTokenRegistry();

// The handle that stands for an object: its address.
template <typename Opaque, typename T>
Opaque* toHandle(T* object) {
  return static_cast<Opaque*>(static_cast<void*>(object));
}

}  // namespace Quorlen
