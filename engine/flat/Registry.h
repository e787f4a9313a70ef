// A process-wide set of the objects of one kind that the flat interface has
// handed out. The registry owns what it lists; a pointer that it does not
// list (never made, or removed already) is no object of this kind.
//
// No lock: the host calls the flat interface from one thread.
#pragma once

#include <map>
#include <memory>

namespace Quorlen {

template <typename T>
class Registry {
 public:
  // Takes the object and answers it.
  T* add(std::unique_ptr<T> object) {
    T* raw = object.get();
    objects_.emplace(raw, std::move(object));
    return raw;
  }

  // The object behind a handle of the interface; null when it is not listed.
  T* find(const void* handle) const {
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second.get();
  }

  // Hands the object back to the caller and forgets it; null when it is not listed.
  std::unique_ptr<T> remove(const void* handle) {
    const auto found = objects_.find(handle);
    if (found == objects_.end()) return nullptr;
    std::unique_ptr<T> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  std::map<const void*, std::unique_ptr<T>> objects_;
};

}  // namespace Quorlen
