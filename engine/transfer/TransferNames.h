// The rules for the names of a transfer's files: relative paths with "/"
// between folders, such as Photos/2017/a.jpg. Shared by the upload (which makes
// its names unique) and the download (which finds free names and refuses names
// that would leave the receiving folder).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quorlen {

struct NameParts {
  std::wstring folder;     // before the last "/"; empty for a name of one element
  std::wstring stem;       // the last element without its extension
  std::wstring extension;  // with its dot; empty when there is none
};

// The extension of the last element is its text from its last "."; it has
// none when it holds no "." or is "." or "..". A leading dot counts, so
// ".empty" has the extension ".empty" and an empty stem.
NameParts splitName(const std::wstring& name);

// True when the name, taken from the network, may name a file below a
// receiving folder: one or more elements separated by "/", none of them empty,
// "." or "..", and no backslash or NUL anywhere, judged in the UTF-8 form
// that the file system gets. Anything else (an absolute name, "a/../../x",
// "a\\b", "", a character that has no UTF-8 form) is refused.
bool isSafeRelativeName(const std::wstring& name);

// The positions of a table by the hash of their names, without a copy of
// the names: `nameAt` gives a position's name (null to leave it out), and
// stays valid while the index is used. Each name's positions are taken
// first to last, each once.
template <typename NameAt, typename Hash = std::hash<std::wstring>>
class NamePositions {
 public:
  NamePositions(size_t n, NameAt nameAt) : nameAt_(nameAt) {
    slots_.reserve(n);
    const Hash hash;
    for (size_t i = 0; i < n; ++i)
      if (const std::wstring* name = nameAt_(i))
        slots_.push_back({hash(*name), static_cast<uint32_t>(i), 0});
    std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    });
  }

  // Takes the first position of `name` not yet taken; false when none is left.
  bool take(const std::wstring& name, size_t& at) {
    const size_t hash = Hash()(name);
    const auto begin = std::lower_bound(slots_.begin(), slots_.end(), hash,
                                        [](const Slot& slot, size_t h) { return slot.hash < h; });
    if (begin == slots_.end() || begin->hash != hash) return false;
    // The run's first slot counts the taken ones that lead it: many files
    // of one name cost no walk over the ones already taken.
    bool leading = true;
    for (auto slot = begin + begin->taken; slot != slots_.end() && slot->hash == hash; ++slot) {
      if (slot->position == kTaken) {
        if (leading) ++begin->taken;
        continue;
      }
      if (*nameAt_(slot->position) != name) {
        leading = false;
        continue;
      }
      at = slot->position;
      slot->position = kTaken;
      if (leading) ++begin->taken;
      return true;
    }
    return false;
  }

 private:
  static constexpr uint32_t kTaken = UINT32_MAX;
  struct Slot {
    size_t hash;
    uint32_t position;  // kTaken once taken
    uint32_t taken;     // the first slot of a hash: how many slots from it on are taken
  };
  NameAt nameAt_;
  std::vector<Slot> slots_;
};

template <typename NameAt>
NamePositions<NameAt> positionsByName(size_t n, NameAt nameAt) {
  return NamePositions<NameAt>(n, nameAt);
}

// Where the entries of a list lead (a position of each entry), found by
// their URLs without a copy of them: `urlAt` gives an entry's URL, the same
// from assign() on while the index is used. Entries that share a URL lead
// where the last of them does.
template <typename Hash = std::hash<std::string>>
class UrlPositions {
 public:
  static constexpr uint32_t kNowhere = UINT32_MAX;

  // Entry i of the n leads to positions[i].
  template <typename UrlAt>
  void assign(size_t n, UrlAt urlAt, std::vector<uint32_t> positions) {
    positions.resize(n, kNowhere);
    std::vector<Slot> slots;
    slots.reserve(n);
    const Hash hash;
    for (size_t i = 0; i < n; ++i) slots.push_back({hash(urlAt(i)), static_cast<uint32_t>(i)});
    std::sort(slots.begin(), slots.end(), [&urlAt](const Slot& a, const Slot& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      const int order = urlAt(a.entry).compare(urlAt(b.entry));
      return order != 0 ? order < 0 : a.entry < b.entry;
    });
    for (size_t end = slots.size(); end > 0;) {
      const Slot& last = slots[end - 1];
      size_t begin = end - 1;
      while (begin > 0 && slots[begin - 1].hash == last.hash &&
             urlAt(slots[begin - 1].entry) == urlAt(last.entry))
        positions[slots[--begin].entry] = positions[last.entry];
      end = begin;
    }
    slots_.swap(slots);
    positions_.swap(positions);
  }

  // Where `url` leads among the n entries; kNowhere when nowhere.
  template <typename UrlAt>
  uint32_t find(const std::string& url, size_t n, UrlAt urlAt) const {
    const size_t hash = Hash()(url);
    auto slot = std::lower_bound(slots_.begin(), slots_.end(), hash,
                                 [](const Slot& s, size_t h) { return s.hash < h; });
    for (; slot != slots_.end() && slot->hash == hash; ++slot)
      if (slot->entry < n && urlAt(slot->entry) == url) return positions_[slot->entry];
    return kNowhere;
  }

  // The positions were renumbered: `moved` gives each old one its new one.
  void remap(const std::vector<uint32_t>& moved) {
    for (uint32_t& position : positions_)
      position = position < moved.size() ? moved[position] : kNowhere;
  }

 private:
  struct Slot {
    size_t hash;
    uint32_t entry;
  };
  std::vector<Slot> slots_;  // by hash, then URL, then entry
  std::vector<uint32_t> positions_;
};

}  // namespace Quorlen
