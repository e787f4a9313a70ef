#include "flat/FlatRegistries.h"

namespace Quorlen {

// Never destroyed: a task still registered when the process exits would
// otherwise be cancelled and joined during static destruction, after the
// engine's own process-wide objects may already be gone.
Registry<TaskHandle>& taskRegistry() {
  static auto* registry = new Registry<TaskHandle>;
  return *registry;
}

Registry<OptionValue>& taskOptionRegistry() {
  static auto* registry = new Registry<OptionValue>;
  return *registry;
}

Registry<AuthTokenHandle>& authTokenRegistry() {
  static auto* registry = new Registry<AuthTokenHandle>;
  return *registry;
}

}  // namespace Quorlen
