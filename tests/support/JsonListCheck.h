// The list reader against the whole-tree reader: for one text both must give
// the same answer and, when they read it, the same tree once the elements
// handed out are put back. Shared by the table tests and the fuzz target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/Json.h"

namespace QuorlenTest {

struct ListReading {
  bool read = false;
  bool listed = false;
  Json::Value tree;                    // out, with the handed-out list put back
  std::vector<Json::Value> elements;   // since the last begin
};

inline ListReading readListed(const std::string& text) {
  ListReading r;
  Quorlen::JsonListSink sink;
  sink.begin = [&r](size_t) {
    r.elements.clear();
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
  return std::string();
}

// Replies as a relay sends them, and as a broken or hostile one might:
// comments, escapes, duplicates, other types, trailing text, then cut and
// mutated byte by byte.
class ReplyMaker {
 public:
  explicit ReplyMaker(uint32_t seed) : random_(seed) {}

  std::string reply() {
    std::string t;
    if (chance(5)) t += "\xEF\xBB\xBF";
    t += filler();
    if (chance(8)) return t + value(0) + filler();
    t += "{";
    const int members = pick(7);
    for (int i = 0; i < members; ++i) {
      if (i) t += filler() + "," ;
      t += filler() + key() + (chance(60) ? "/**/" : "") + ":" + filler() + memberValue();
      t += filler();
    }
    if (members && chance(10))
      t += "," + spaces() + "}";
    else
      t += filler() + "}";
    if (chance(6)) t += oneOf({"x", " /*", "]", ",", std::string(1, '\0') + "z", "{}", "//"});
    return t;
  }

  std::string mutate(std::string t) {
    const int n = 1 + pick(3);
    for (int i = 0; i < n && !t.empty(); ++i) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(t.size())));
      static const char kBytes[] = "{}[],:\"\\/*\n 0a-.e\x01\xEF";
      const char byte = kBytes[pick(static_cast<int>(sizeof kBytes))];
      switch (pick(5)) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, byte); break;
        case 2: t[at] = byte; break;
        case 3: t.resize(at); break;
        default: t.insert(at, t.substr(at / 2, 1 + pick(8))); break;
      }
    }
    return t;
  }

  bool chance(int oneIn) { return pick(oneIn) == 0; }

 private:
  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string oneOf(std::initializer_list<std::string> options) {
    auto at = options.begin();
    std::advance(at, pick(static_cast<int>(options.size())));
    return *at;
  }
  std::string filler() {
    if (!chance(3)) return "";
    return oneOf({" ", "\n", "\t\r\n", "/*c*/", "/* ] } \" [ */", "// x\n", " /**/ ", "//\r"});
  }
  // The reader takes no comment before a colon or a closing bracket after a comma.
  std::string spaces() { return chance(2) ? "" : oneOf({" ", "\n", "\t\r\n"}); }
  std::string key() {
    return oneOf({"\"file\"", "\"file\"", "\"file\"", "\"fi\\u006ce\"", "\"state\"", "\"passive\"",
                  "\"\"", "\"x\"", "\"file \"", "\"no_retry\"", "\"peer_device_id\"",
                  "\"parallel_number\"", "\"parallel_transfer\""});
  }
  std::string scalar() {
    if (chance(40)) return oneOf({"1e", "\"\\x\"", "tru", "-", "01", "+1"});
    return oneOf({"1", "-2.5e3", "true", "false", "null", "\"a\"", "\"b\\\"]}\"", "0",
                  "\"\\u00e9\\ud83d\\ude00\"", "\"http://{SERVER_IP}/a\"", "18446744073709551616",
                  "\"[\"", "\"\\/\"", "-0", "4294967297", "-9.5", "\"transfer\"", "\"fail\""});
  }
  std::string value(int depth) {
    if (depth > 3 || chance(2)) return scalar();
    const bool array = chance(2);
    std::string t = array ? "[" : "{";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) t += filler() + ",";
      t += filler();
      if (!array) t += key() + spaces() + ":" + filler();
      t += value(depth + 1) + filler();
    }
    if (n && chance(8)) t += "," + spaces();
    return t + (array ? "]" : "}");
  }
  std::string element() {
    if (chance(8)) return value(1);
    std::string t = "{";
    const char* names[] = {"name", "url", "size", "time", "sent"};
    const int n = pick(7);
    for (int i = 0; i < n; ++i) {
      if (i) t += ",";
      t += filler() + "\"" + names[pick(5)] + "\"" + spaces() + ":" + filler();
      t += chance(3) ? value(2) : scalar();
    }
    return t + filler() + "}";
  }
  std::string memberValue() {
    if (chance(3)) return value(1);
    std::string t = "[";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) t += (i ? filler() + "," : std::string()) + filler() + element();
    if (n && chance(8)) return t + "," + spaces() + "]";
    return t + filler() + "]";
  }

  std::mt19937 random_;
};

}  // namespace QuorlenTest
