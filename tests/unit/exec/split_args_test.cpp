// Cutting an argument line into arguments.
#include "exec/split_args.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(SplitArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"("")", {""}},
      {"''", {""}},
      {" \t  \t", {}},
      {"", {}},
      {R"("it's")", {"it's"}},
      {R"('say "hi"')", {"say \"hi\""}},
      {R"(C:\path\x a\"b")", {"C:\\path\\x", "a\\b"}},  // no escapes: the backslash stays
      {R"(pre"mid dle"'post')", {"premid dlepost"}},    // touching pieces join
      {"a\nb", {"a\nb"}},                               // only blank and tab separate
      {"  lead  trail  ", {"lead", "trail"}},
      {"x \"\" y", {"x", "", "y"}},
      {"名字 \"中 文\"", {"名字", "中 文"}},
      {"a\xff"
       "b",
       {"a\xEF\xBF\xBD"
        "b"}},                                         // not UTF-8: U+FFFD
      {"\"\xe4\xb8\"", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a cut sequence: one per byte
  };
  for (const auto& c : cases) {
    auto got = splitArgs(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(SplitArgs, UnclosedQuoteFails) {
  for (const char* in : {"a \"b c", "'", "x 'it\"s"}) {
    auto got = splitArgs(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message, "参数引号不闭合");
  }
}

}  // namespace
}  // namespace tess
