// A process-wide set of the objects of one kind that the flat interface has
// handed out. The registry owns what it lists; a pointer that it does not
// list (never made, or removed already) is no object of this kind.
//
// The host calls the flat interface from one thread, but waits for a task on
// another (the module's wait thread looks its task up while the loop thread
// makes and destroys others): the set is read and changed under a lock. What
// a lookup answers stays valid until the host destroys it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace Quorlen {

template <typename T>
class Registry {
 public:
  // Takes the object and answers it.
  T* add(std::unique_ptr<T> object) {
    T* raw = object.get();
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.emplace(raw, std::move(object));
    return raw;
  }

  // The object behind a handle of the interface; null when it is not listed.
  T* find(const void* handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second.get();
  }

  // Hands the object back to the caller and forgets it; null when it is not listed.
  // The object is destroyed by the caller, outside the lock.
  std::unique_ptr<T> remove(const void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(handle);
    if (found == objects_.end()) return nullptr;
    std::unique_ptr<T> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const void*, std::unique_ptr<T>> objects_;  // guarded by mutex_
};

}  // namespace Quorlen
