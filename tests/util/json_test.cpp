#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "JsonListCheck.h"
#include "util/Json.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

Json::Value parse(const char* text) {
  Json::Value v;
  EXPECT_TRUE(jsonParse(text, v)) << text;
  return v;
}

struct IntCase {
  const char* json;
  int def;
  int expected;
};

TEST(JsonReaders, IntTable) {
  const IntCase cases[] = {
      {R"({"n":12})", 5, 12},
      {R"({"n":"12"})", 5, 5},   // a text is never a number
      {R"({"n":12.9})", 5, 12},  // a real is truncated
      {R"({"n":-12.9})", 5, -12},
      {R"({"n":null})", 5, 0},  // null converts, it does not give the default
      {R"({})", 5, 5},
      {R"([1])", 5, 5},  // not an object
      {R"({"n":true})", 5, 1},
      {R"({"n":false})", 5, 0},
      {R"({"n":[1]})", 5, 5},
      {R"({"n":{}})", 5, 5},
      {R"({"n":2147483647})", 5, 2147483647},
      {R"({"n":2147483648})", 5, 5},  // out of range
      {R"({"n":-2147483648})", 5, std::numeric_limits<int>::min()},
      {R"({"n":-2147483649})", 5, 5},
      {R"({"n":1e20})", 5, 5},
      {R"({"n":18446744073709551615})", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonGetInt(parse(c.json), "n", c.def), c.expected) << c.json;
  }
  EXPECT_EQ(jsonGetInt(Json::Value(), "n", 7), 7);  // a null value has no members
}

TEST(JsonReaders, SixtyFourBitTable) {
  struct Case {
    const char* json;
    int64_t asInt64;
    uint64_t asUInt64;
  };
  const int64_t d = -77;
  const uint64_t u = 77;
  const Case cases[] = {
      {R"({"n":-1})", -1, u},  // negative: the unsigned default
      {R"({"n":9223372036854775807})", std::numeric_limits<int64_t>::max(), 9223372036854775807ULL},
      {R"({"n":9223372036854775808})", d, 9223372036854775808ULL},
      {R"({"n":18446744073709551615})", d, std::numeric_limits<uint64_t>::max()},
      {R"({"n":-9223372036854775808})", std::numeric_limits<int64_t>::min(), u},
      {R"({"n":5000000000.7})", 5000000000LL, 5000000000ULL},
      {R"({"n":1e30})", d, u},
      {R"({"n":"5"})", d, u},
      {R"({"n":null})", 0, 0},
      {R"({"n":true})", 1, 1},
  };
  for (const auto& c : cases) {
    const Json::Value v = parse(c.json);
    EXPECT_EQ(jsonGetInt64(v, "n", d), c.asInt64) << c.json;
    EXPECT_EQ(jsonGetUInt64(v, "n", u), c.asUInt64) << c.json;
  }
}

TEST(JsonReaders, StringTable) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"s":"abc"})", "abc"}, {R"({"s":7})", "7"},         {R"({"s":-7})", "-7"},
      {R"({"s":true})", "true"}, {R"({"s":false})", "false"}, {R"({"s":null})", ""},
      {R"({"s":{}})", "def"},    {R"({"s":[]})", "def"},      {R"({})", "def"},
      {R"("text")", "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonGetString(parse(c.json), "s", "def"), c.expected) << c.json;
  }
}

TEST(JsonReaders, WideStringConvertsUtf8) {
  EXPECT_EQ(jsonGetWString(parse(R"({"s":"caf\u00e9 \ud83d\ude00"})"), "s", L"d"),
            L"caf\u00e9 \U0001F600");
  EXPECT_EQ(jsonGetWString(parse(R"({"s":12})"), "s", L"d"), L"12");
  EXPECT_EQ(jsonGetWString(parse(R"({"s":[1]})"), "s", L"d"), L"d");
  EXPECT_EQ(jsonGetWString(parse(R"({})"), "s", L"d"), L"d");
}

TEST(JsonReaders, BoolTable) {
  struct Case {
    const char* json;
    bool def;
    bool expected;
  };
  const Case cases[] = {
      {R"({"b":true})", false, true},
      {R"({"b":false})", true, false},
      {R"({"b":3})", false, true},
      {R"({"b":0})", true, false},
      {R"({"b":0.5})", false, true},
      {R"({"b":null})", true, false},
      {R"({"b":"true"})", false, false},
      {R"({"b":"true"})", true, true},
      {R"({})", true, true},
      {R"({"b":[]})", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonGetBool(parse(c.json), "b", c.def), c.expected) << c.json << " def " << c.def;
  }
}

TEST(JsonWriters, WriteOnlyWhatHasAValue) {
  Json::Value v;
  jsonSetString(v, "a", "");
  EXPECT_TRUE(v.isNull());  // an empty text leaves a null value null
  jsonSetWString(v, "a", L"");
  EXPECT_TRUE(v.isNull());
  jsonSetCString(v, "a", nullptr);
  EXPECT_TRUE(v.isNull());

  jsonSetCString(v, "c", "");
  ASSERT_TRUE(v.isObject());
  EXPECT_TRUE(v["c"].isString());
  EXPECT_EQ(v["c"].asString(), "");

  jsonSetString(v, "s", "x");
  jsonSetWString(v, "w", L"\u00e9");
  jsonSetUInt64(v, "u", 0);
  jsonSetUInt64(v, "big", std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v["s"].asString(), "x");
  EXPECT_EQ(v["w"].asString(), "\xC3\xA9");
  EXPECT_TRUE(v.isMember("u"));
  EXPECT_EQ(v["big"].asUInt64(), std::numeric_limits<uint64_t>::max());
}

TEST(JsonText, BodyTextIsCompactWithLineFeed) {
  EXPECT_EQ(jsonToBodyText(Json::Value()), "");
  EXPECT_EQ(jsonToBodyText(Json::Value(Json::objectValue)), "");
  Json::Value v;
  v["b"] = 1;
  v["a"] = "x y";
  EXPECT_EQ(jsonToBodyText(v), "{\"a\":\"x y\",\"b\":1}\n");
}

TEST(JsonText, ParseAllowsCommentsAndRejectsHtml) {
  Json::Value v;
  EXPECT_TRUE(jsonParse("{\"a\":1 /* note */}", v));
  EXPECT_EQ(v["a"].asInt(), 1);
  EXPECT_FALSE(jsonParse("<html>", v));
  EXPECT_FALSE(jsonParse("", v));
}

// A reply nested deeper than the reader follows is bad input like any other:
// false, never an exception.
TEST(JsonText, ParseRefusesDeepNestingWithoutThrowing) {
  const size_t depth = 100000;
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  const std::string texts[] = {std::string(depth, '[') + std::string(depth, ']'), objects,
                               std::string(depth, '[')};
  for (const std::string& text : texts) {
    Json::Value v;
    bool parsed = true;
    EXPECT_NO_THROW(parsed = jsonParse(text, v)) << text.substr(0, 20);
    EXPECT_FALSE(parsed) << text.substr(0, 20);
  }
  // Nesting as real replies have it still reads.
  Json::Value v;
  EXPECT_TRUE(jsonParse(std::string(100, '[') + "7" + std::string(100, ']'), v));
}

std::string withNul(const char* before, const char* after) {
  return std::string(before) + std::string(1, '\0') + after;
}

// The list reader gives the whole reader's answer and tree for every text;
// where it reads a list itself, the tree holds the list empty.
TEST(JsonList, TableAgreesWithTheWholeReader) {
  struct Case {
    std::string text;
    bool read;
    bool listed;
  };
  const Case cases[] = {
      {R"({"state":"query","file":[{"name":"a"},{"name":"b"}]})", true, true},
      {R"({"file":[]})", true, true},
      {"{\"file\":[ \t\r\n]}", true, true},
      {R"({"file":[/*c*/]})", false, false},  // a comment is no empty list
      {R"({"file":[1,]})", true, true},       // trailing comma
      {R"({"file":[1, ]})", true, true},
      {R"({"file":[1,/*c*/]})", false, false},
      {R"({"file":[,1]})", false, false},
      {R"({"file":[1,,2]})", false, false},
      {R"({"file":[1 2]})", false, false},
      {R"({"file":[1 /*c*/ , /*d*/ 2 // e
        ]})", true, true},
      {R"({"file":[1 /*/ ]})", false, false},
      {"{\"file\":[1]} /*/", true, true},  // what follows the top value is not read
      {R"({"file":[{"name":"a]}\"[{","url":"x"}]})", true, true},  // brackets in a text
      {R"({"file":[{"name":"a" /* ]} */ }]})", true, true},          // and in a comment
      {R"({"file":[{"name":"a\\"}]})", true, true},
      {R"({"file":[{"name":"a\"}]})", false, false},  // the text never ends
      {R"({"file":[{"name":"\u00e9\ud83d\ude00"}]})", true, true},
      {R"({"file":[{"name":"\x"}]})", false, false},  // a bad escape
      {R"({"file":[truex]})", false, false},
      {R"({"file":[1.2.3]})", false, false},
      {R"({"file":[-]})", true, true},
      {R"({"file":["a""b"]})", false, false},
      {R"({"file":[{]}]})", false, false},
      {R"({"file":[[}]]})", false, false},
      {R"({"file":[1])", false, false},
      {R"({"file":[1)", false, false},
      {R"({"file":[{"a":1})", false, false},
      {R"({"fi\u006ce":[{"name":"a"}]})", true, true},  // the key as the reader decodes it
      {R"({"File":[{"name":"a"}]})", true, false},
      {R"({"file\u0000":[1]})", true, false},
      {R"({"file":[1],"file":[2,3]})", true, true},  // the last one counts
      {R"({"file":[1],"file":7})", true, false},
      {R"({"file":7,"file":[1]})", true, true},
      {R"({"file":{"0":1}})", true, false},
      {R"({"file":"[1,2]"})", true, false},
      {R"({"x":{"file":[1,2]}})", true, false},  // only the top level's own
      {R"([{"file":[1,2]}])", true, false},
      {R"({"file":[1,2]},)", true, true},
      {R"({"file":[1,2]}garbage)", true, true},
      {R"({"file":[1,2],})", true, true},
      {R"({"":1,"file":[1],})", true, true},
      {R"({"file" /*c*/ :[1]})", false, false},  // not before the colon
      {R"({"file": /*c*/ [1]})", true, true},
      {R"(/* a */ {"file":[1]})", true, true},
      {"\xEF\xBB\xBF{\"file\":[1]}", true, true},
      {"{\"file\":[\xEF\xBB\xBF" "1]}", false, false},  // a BOM only at the start
      {withNul("{\"file\":[1,", " 2]}"), false, false},
      {withNul("{\"file\":[\"a", "b\"]}"), true, true},
      {withNul("{\"file\":[1]}", "zz"), true, true},
      {withNul("{\"file\":[{\"a\":1", "}]}"), false, false},
      // After a comment behind a member the reader takes any one token as the
      // comma: brackets alone do not tell where a value ends.
      {"\xEF\xBB\xBF{\"file\":[\r\r{\"file\":9\n//\x0e" "98\n\t[}]}", true, true},
      {R"({"file":[{"a":1 /*c*/ [},{"b":2 /*c*/ ]}]})", true, true},
      {R"({"x":{"a":1 /*c*/ [},"file":[1]})", true, true},
      {R"({"x":1 /*c*/ [ "file":[1]})", true, false},
      {R"({"x":1 /*c*/ , "file":[1]})", true, true},
      {"{\"file\":[1]", false, false},
      {"{\"file\":[1]} // x", true, true},
      {"{\"state\":\"transfer\" \"file\":[1]}", false, false},
      {"{\"state\":}", false, false},
      {"", false, false},
      {"<html>", false, false},
      {"7", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(listReadingDiffers(c.text), "");
    const ListReading r = readListed(c.text);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.listed, c.listed);
  }
}

TEST(JsonList, ALongListReachesTheTreeEmptyAndItsElementsInOrder) {
  std::string text = R"({"state":"transfer","passive":true,"file":[)";
  for (int i = 0; i < 1000; ++i)
    text += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","size":1})";
  text += "]}";
  size_t announced = 0;
  int next = 0;
  JsonListSink sink;
  sink.begin = [&announced](size_t count) { announced = count; };
  sink.element = [&next](Json::Value& element) {
    EXPECT_EQ(element["name"].asString(), "f" + std::to_string(next));
    ++next;
  };
  Json::Value out;
  bool listed = false;
  ASSERT_TRUE(jsonParseList(text, "file", out, listed, sink));
  EXPECT_TRUE(listed);
  EXPECT_EQ(announced, 1000u);
  EXPECT_EQ(next, 1000);
  ASSERT_TRUE(out["file"].isArray());
  EXPECT_EQ(out["file"].size(), 0u);
  EXPECT_EQ(out["state"].asString(), "transfer");
  EXPECT_TRUE(out["passive"].asBool());
}

// An element read on its own still counts the levels above it.
TEST(JsonList, NestingLimitIsTheWholeReadersOwn) {
  int read = 0;
  int refused = 0;
  for (size_t depth = 990; depth < 1005; ++depth) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const std::string texts[] = {"{\"file\":[" + nested + "]}", "{\"file\":[1," + nested + "]}",
                                 "{\"x\":" + nested + ",\"file\":[1]}"};
    for (const std::string& text : texts) {
      SCOPED_TRACE(depth);
      EXPECT_EQ(listReadingDiffers(text), "");
      Json::Value v;
      (jsonParse(text, v) ? read : refused) += 1;
    }
  }
  // The limit lies inside the range tried.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

TEST(JsonList, GeneratedAndMutatedRepliesAgree) {
  ReplyMaker maker(20270103);
  int failures = 0;
  int listed = 0;
  int refused = 0;
  for (int i = 0; i < 30000 && failures < 5; ++i) {
    std::string text = maker.reply();
    if (maker.chance(2)) text = maker.mutate(text);
    const std::string why = listReadingDiffers(text);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << why << " for: " << text;
    }
    const ListReading r = readListed(text);
    if (r.listed) ++listed;
    if (!r.read) ++refused;
  }
  // The replies reach both ways of the reader.
  EXPECT_GT(listed, 3000);
  EXPECT_GT(refused, 3000);
}

}  // namespace
