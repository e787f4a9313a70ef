// A list view of the flat interface ({count, entries}) together with the
// array that its entries point into. The view points into the object itself,
// so the object is neither copied nor moved: it is made in place, and a new
// list is a new object.
#pragma once

#include <cstdint>
#include <vector>

namespace Quorlen {

template <typename ListView, typename Entry>
class ListViewStore {
 public:
  // One entry per record, made by build(record), in the records' order.
  template <typename Records, typename Build>
  ListViewStore(const Records& records, Build build) {
    entries_.reserve(records.size());
    for (const auto& record : records) entries_.push_back(build(record));
    view_.count = static_cast<uint32_t>(entries_.size());
    view_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  ListViewStore(const ListViewStore&) = delete;
  ListViewStore& operator=(const ListViewStore&) = delete;

  const ListView* view() const { return &view_; }

 private:
  std::vector<Entry> entries_;
  ListView view_{};
};

}  // namespace Quorlen
