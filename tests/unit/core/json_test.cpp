/*
 * Checks the JSON layer: dumpJson escapes markup characters, line and paragraph separators and
 * control bytes, replacing each invalid UTF-8 byte with U+FFFD; parseJson keeps key order, reports
 * errors in its own words and refuses nesting past kMaxJsonDepth with the byte offset; findKey and
 * readField read fields by name with type and range checks.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(JsonDump, EscapesLikeTheRecordForm) {
  // The embedded NUL is why the case below builds its string from sizeof minus one; DEL is
  // expected unescaped.
  static const char kControls[] = "nl\n tab\t cr\r bs\\ nul\0 bel\x07 esc\x1b del\x7f";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {std::string(kControls, sizeof kControls - 1),
       R"("nl\n tab\t cr\r bs\\ nul\u0000 bel\u0007 esc\u001b del)" "\x7f" R"(")"},
      // Each byte that is not part of valid UTF-8 is replaced on its own.
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"x\xe4\xb8", R"("x\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays as is
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJson(Json(c.in)), c.out) << c.out;
  // Keys go through the same escaping.
  Json obj = Json::object();
  obj["<k>"] = 1;
  EXPECT_EQ(dumpJson(obj), R"({"\u003ck\u003e":1})");
}

TEST(JsonDump, NumbersAndLayout) {
  // Both 64-bit extremes come back exact; 1e21 gains a plus sign in its exponent, 1e-7 stays in
  // exponent form while 0.000001 stays decimal, and 100.0 loses its fraction.
  EXPECT_EQ(dumpJson(*parseJson("[0,-1,9223372036854775807,18446744073709551615,1.5,1e21,1e-7,0.000001,100.0]")),
            "[0,-1,9223372036854775807,18446744073709551615,1.5,1e+21,1e-7,0.000001,100]");

  Json j = Json::object();
  j["a"] = Json::array();
  j["b"] = Json::object();
  j["c"] = Json::array({1, Json::object({{"d", nullptr}})});
  j["e"] = true;
  EXPECT_EQ(dumpJson(j), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":true})");
  // Indented output uses two spaces per level and a space after each colon, and keeps empty arrays
  // and objects on one line.
  EXPECT_EQ(dumpJson(j, JsonStyle::Indented),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n"
            "  \"e\": true\n}");
  EXPECT_EQ(dumpJson(Json(nullptr), JsonStyle::Indented), "null");
}

TEST(JsonParse, KeepsOrderAndReportsErrors) {
  auto j = parseJson(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(dumpJson(*j), R"({"z":1,"a":2,"m":3})");

  // Empty text, an unclosed bracket, a missing value, a trailing comma, a cut-off literal and text
  // after the value must each fail with a message of the program's own, without the parser
  // library's exception tag.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
  }
  // Stray bytes inside a string load as U+FFFD rather than failing the whole file.
  auto r = parseJson("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"], "x\xEF\xBF\xBD");
}

TEST(JsonParse, RefusesNestingBeyondTheBoundBeforeParsing) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;
  // The loop runs kMaxJsonDepth + 1 times, one level too deep; each level is five bytes, so the
  // refused brace is byte 5 * kMaxJsonDepth + 1.
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  // The escaped quote sits between the bracket runs, so a scanner that ended the string at any
  // quote would count the 1000 braces after it as nesting.
  std::string deepText = std::string(1000, '[') + "\\\"" + std::string(1000, '{');
  struct Case {
    std::string text;
    size_t refusedAt;  // 1-based byte of the refused bracket; 0 when the text loads
  } cases[] = {
      {arrays(kMaxJsonDepth), 0},
      {arrays(kMaxJsonDepth + 1), kMaxJsonDepth + 1},
      {arrays(100'000), kMaxJsonDepth + 1},
      {objects, 5 * kMaxJsonDepth + 1},
      // Siblings do not add up: only the open brackets around a value count.
      {"[" + arrays(kMaxJsonDepth - 1) + "," + arrays(kMaxJsonDepth - 1) + "]", 0},
      // Brackets inside strings, also after an escaped quote, are text.
      {"[\"" + deepText + "\"]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parseJson(c.text);
    if (c.refusedAt == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // A loaded text must dump back byte for byte, which holds because the cases have no spaces.
      EXPECT_EQ(dumpJson(*r), c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "nesting deeper than " + std::to_string(kMaxJsonDepth) +
                                       " levels at byte " + std::to_string(c.refusedAt));
    }
  }
}

TEST(JsonFields, FindKeyAndReaders) {
  // With both "Name" and "name" present the test expects "b"; "num" finding "NUM" shows case is
  // ignored, a null value counts as absent, and a non-object gives nullptr.
  auto j = *parseJson(R"({"Name":"A","name":"b","NUM":7,"flag":true,"nul":null,"list":null,"map":{"k":"v"}})");
  ASSERT_NE(findKey(j, "name"), nullptr);
  EXPECT_EQ(*findKey(j, "name"), "b");
  EXPECT_EQ(*findKey(j, "num"), 7);
  EXPECT_EQ(findKey(j, "nul"), nullptr);
  EXPECT_EQ(findKey(j, "missing"), nullptr);
  EXPECT_EQ(findKey(Json::array(), "x"), nullptr);

  std::string s = "keep";
  int64_t n = 0;
  int small = 0;
  bool b = false;
  std::vector<std::string> list{"old"};
  std::map<std::string, std::string> m;
  // A missing key succeeds and leaves the target alone, while a null value clears the vector.
  EXPECT_TRUE(readField(j, "missing", s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(readField(j, "num", n).ok());
  EXPECT_TRUE(readField(j, "num", small).ok());
  EXPECT_TRUE(readField(j, "flag", b).ok());
  EXPECT_TRUE(readField(j, "list", list).ok());
  EXPECT_TRUE(readField(j, "map", m).ok());
  EXPECT_EQ(n, 7);
  EXPECT_EQ(small, 7);
  EXPECT_TRUE(b);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(m.at("k"), "v");

  // Type mismatches fail, and so do a number written with an exponent, one above the int64 range
  // and 4294967296, which does not fit the int.
  EXPECT_FALSE(readField(j, "flag", s).ok());
  EXPECT_FALSE(readField(j, "name", n).ok());
  EXPECT_FALSE(readField(*parseJson(R"({"n":1e3})"), "n", n).ok());
  EXPECT_FALSE(readField(*parseJson(R"({"n":18446744073709551615})"), "n", n).ok());
  EXPECT_FALSE(readField(*parseJson(R"({"n":4294967296})"), "n", small).ok());
  EXPECT_FALSE(readField(j, "map", list).ok());

  // An empty list dumps as null unless the second argument is true.
  EXPECT_EQ(dumpJson(stringList({}, false)), "null");
  EXPECT_EQ(dumpJson(stringList({}, true)), "[]");
  EXPECT_EQ(dumpJson(stringList({"a"}, false)), R"(["a"])");
}

TEST(JsonUtf8, Validity) {
  EXPECT_TRUE(validUtf8("ascii 青梭 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("\xc3"));
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(validUtf8("\xe0\x80\xaf"));      // overlong
}

}  // namespace
}  // namespace tess
