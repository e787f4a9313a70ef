// The list reader against the whole-tree reader: for one text both must give
// the same answer and, when they read it, the same tree once the elements
// handed out are put back. Shared by the table tests and the fuzz target.
#pragma once

#include <string>
#include <vector>

#include "util/Json.h"

namespace QuorlenTest {

struct ListReading {
  bool read = false;
  bool listed = false;
  Json::Value tree;                    // out, with the handed-out list put back
  std::vector<Json::Value> elements;   // since the last begin
  size_t announced = 0;                // the count the last begin gave
  size_t lists = 0;                    // begins seen
};

inline ListReading readListed(const std::string& text) {
  ListReading r;
  Quorlen::JsonListSink sink;
  sink.begin = [&r](size_t count) {
    r.elements.clear();
    r.announced = count;
    ++r.lists;
  };
  sink.element = [&r](Json::Value& element) { r.elements.push_back(element); };
  r.read = Quorlen::jsonParseList(text, "file", r.tree, r.listed, sink);
  if (r.read && r.listed) {
    Json::Value& list = r.tree["file"];
    for (const Json::Value& element : r.elements) list.append(element);
  }
  return r;
}

// Empty when both readers agree on `text`, else what differs.
inline std::string listReadingDiffers(const std::string& text) {
  Json::Value whole;
  const bool wholeRead = Quorlen::jsonParse(text, whole);
  const ListReading r = readListed(text);
  if (wholeRead != r.read)
    return std::string("answers differ: whole ") + (wholeRead ? "true" : "false");
  if (!wholeRead) return std::string();
  if (!(whole == r.tree)) return "trees differ";
  if (r.listed && r.announced != r.elements.size()) return "count announced is not the count";
  return std::string();
}

}  // namespace QuorlenTest
