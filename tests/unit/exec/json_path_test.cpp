// Picking values out of JSON responses by dotted paths, and the text forms that API-test
// checks compare and saved variables carry.
#include "exec/json_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tess {
namespace {

TEST(JsonPath, WalksObjectsAndArrays) {
  const std::string body =
      R"({"data":{"items":[{"id":7,"tags":["a","b"]},{"id":"x"}],"none":null},"":1,"n":1e6})";
  struct Case {
    const char* path;
    const char* text;  // nullptr: nothing found
  } cases[] = {
      {"data.items.0.id", "7"},
      {"data.items.1.id", "x"},
      {"data.items.0.tags.1", "b"},
      {"data.items. +1.id", "x"},   // white space and a sign before the digits
      {"data.items.0abc.id", "7"},  // what follows the digits is ignored
      {"data.items.2", nullptr},    // past the end
      {"data.items.-1", nullptr},
      {"data.items.x", nullptr},
      {"data.items.", nullptr},
      {"data.items.99999999999999999999", nullptr},
      {"data.none", "<nil>"},  // found, and null
      {"data.none.x", nullptr},
      {"data.missing", nullptr},
      {"Data.items", nullptr},  // members match exactly
      {"n", "1e+06"},
      {"n.0", nullptr},  // a number has no members
      {"", "1"},         // the empty path names the member ""
      {"data.items.0", "map[id:7 tags:[a b]]"},
  };
  for (const Case& c : cases) {
    std::optional<Json> v = jsonPath(body, c.path);
    if (c.text == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.path << " found " << jsonText(*v);
    } else {
      ASSERT_TRUE(v.has_value()) << c.path;
      EXPECT_EQ(jsonText(*v), c.text) << c.path;
    }
  }
}

TEST(JsonPath, NothingIsFoundInABodyThatIsNotJson) {
  for (const char* body : {"", "not json", R"({"a":1)", R"({"a":1} trailing)", R"({"a":1e400})"})
    EXPECT_FALSE(jsonPath(body, "a").has_value()) << body;
  // A top-level array and scalar.
  EXPECT_EQ(jsonText(*jsonPath("[10,20]", "1")), "20");
  EXPECT_FALSE(jsonPath("\"s\"", "").has_value());
  EXPECT_FALSE(jsonPath("[1]", "").has_value());
}

TEST(JsonText, NumbersInShortestFormWithExponentOutsideMinus4To5) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {200, "200"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortestNumber(c.d), c.text) << c.text;
}

TEST(JsonText, EveryKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"42", "42"},
      {"1000000", "1e+06"},  // integers count as doubles
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"-7", "-7"},
      {"2.50", "2.5"},
      {"[]", "[]"},
      {R"([1,"x",null,[true]])", "[1 x <nil> [true]]"},
      {"{}", "map[]"},
      {R"({"b":1,"a":{"z":null,"y":[1e6]},"B":"s"})", "map[B:s a:map[y:[1e+06] z:<nil>] b:1]"},
  };
  for (const Case& c : cases) {
    auto j = parseJson(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    EXPECT_EQ(jsonText(*j), c.text) << c.json;
  }
}

}  // namespace
}  // namespace tess
