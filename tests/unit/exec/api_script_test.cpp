// Decoding API-test documents strictly by type, the run's variables, placeholders and header
// names.
#include "exec/api_script.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// Keys match whatever their letter case ("VARS", "Requests", "NAME", "STATUS"). A null variable, a
// null request and a null expect all decode as empty values. Keys the decoder does not know, such
// as "extra" and "unknown", are passed over without an error.
TEST(APIScript, DecodesEveryFieldWithKeysInAnyLetterCase) {
  auto doc = decodeAPIScript(R"({
    "VARS": {"a": "1", "n": null},
    "Requests": [
      {"NAME": "first", "Method": "post", "url": "http://h/{{a}}",
       "headers": {"x-one": "1"}, "body": "{}", "extra": [1, 2],
       "Expect": {"STATUS": 201, "contains": "ok", "json": {"a.b": 1, "c": null, "d": [1]}},
       "save": {"V": "id"}},
      null,
      {"url": "u", "expect": null, "name": "Exact", "NAME": "Folded"}
    ],
    "unknown": 5
  })");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // The null "n" becomes an empty string rather than failing the document, so every variable is
  // still a string.
  EXPECT_EQ(doc->vars, (StrMap{{"a", "1"}, {"n", ""}}));
  ASSERT_EQ(doc->requests.size(), 3u);
  const ApiRequest& r = doc->requests[0];
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.method, "post");
  EXPECT_EQ(r.url, "http://h/{{a}}");
  EXPECT_EQ(r.headers, (StrMap{{"x-one", "1"}}));
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.expect.status, 201);
  EXPECT_EQ(r.expect.contains, "ok");
  // Expected JSON values stay as ordered pairs in document order ("a.b", "c", "d"), so index 1 is
  // "c", and its null is kept as a JSON null rather than dropped.
  ASSERT_EQ(r.expect.json.size(), 3u);
  EXPECT_EQ(r.expect.json[0].first, "a.b");
  EXPECT_EQ(r.expect.json[1].second, Json(nullptr));
  EXPECT_EQ(r.save, (StrMap{{"V", "id"}}));
  EXPECT_EQ(doc->requests[1].url, "");        // null element: a request with nothing set
  EXPECT_EQ(doc->requests[2].name, "Exact");  // the exact key wins over a folded one
  // With "expect": null nothing is checked, and a status of 0 stands for "no status expected".
  EXPECT_EQ(doc->requests[2].expect.status, 0);
}

// Each text must fail as a whole and name the offending kind or value in its message. For example,
// a port given as the number 50001 fails where a string is wanted, and a status of 200.5 fails for
// not being a whole number.
TEST(APIScript, ValuesOfTheWrongKindFailTheWholeDocument) {
  struct Case {
    const char* text;
    const char* message;  // part of the error
  } cases[] = {
      {R"({"vars": {"PORT": 50001}, "requests": [{"url": "u"}]})", "number 50001"},
      {R"({"vars": ["a"]})", "array"},
      {R"({"requests": {"url": "u"}})", "object"},
      {R"({"requests": ["u"]})", "string"},
      {R"({"requests": [{"url": 1}]})", "url"},
      {R"({"requests": [{"expect": {"status": "200"}}]})", "status"},
      {R"({"requests": [{"expect": {"status": 200.5}}]})", "200.5"},
      {R"({"requests": [{"expect": {"contains": 1}}]})", "contains"},
      {R"({"requests": [{"expect": {"json": [1]}}]})", "json"},
      {R"({"requests": [{"expect": "x"}]})", "expect"},
      {R"({"requests": [{"headers": {"A": true}}]})", "bool"},
      {R"({"requests": [{"save": "id"}]})", "save"},
      {R"([1])", "array"},
      {R"({"requests": [}})", "parse"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto doc = decodeAPIScript(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    // The last case's empty needle is found in any message, so that case only checks that an empty
    // text fails.
    EXPECT_NE(doc.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << doc.error().message;
  }
  // null and an empty object are documents without requests, not decoding failures.
  for (const char* text : {"null", "{}", R"({"requests": null})"}) {
    // These three forms decode successfully and yield zero requests.
    auto doc = decodeAPIScript(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_TRUE(doc->requests.empty());
  }
}

TEST(APIScript, ADocumentNestedBeyondTheBoundFailsToDecode) {
  // An expected value 100,000 levels deep, below five levels of the document: copying it into
  // the request once overflowed the stack.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto doc = decodeAPIScript(R"({"requests": [{"url": "u", "expect": {"json": {"a": )" + deep +
                             "}}}]}");
  ASSERT_FALSE(doc.ok());
  // 52 is the byte length of the text ahead of the first '[', where five levels are already open,
  // so the reported byte falls inside the bracket run at the point where the depth count passes
  // kMaxJsonDepth.
  EXPECT_EQ(doc.error().message, "nesting deeper than " + std::to_string(kMaxJsonDepth) +
                                     " levels at byte " + std::to_string(52 + kMaxJsonDepth - 4));
}

TEST(APIScript, VariablesTakeOnlyNonEmptyEnvironmentValues) {
  ApiScript doc;
  doc.vars = {{"PORT", "50001"}, {"HOST", "127.0.0.1"}};
  StrMap vars = apiVariables(doc, {{"PORT", "8080"}, {"HOST", ""}, {"EXTRA", "x"}, {"NONE", ""}});
  EXPECT_EQ(vars, (StrMap{{"EXTRA", "x"}, {"HOST", "127.0.0.1"}, {"PORT", "8080"}}));
}

TEST(APIScript, Placeholders) {
  // "b" holds a placeholder of its own, "A B" holds a blank, and "" is a valid name, so the cases
  // can show that nothing is expanded twice and that names are taken verbatim.
  StrMap vars{{"a", "1"}, {"b", "{{a}}"}, {"A B", "sp"}, {"", "empty"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x{{a}}y{{a}}", "x1y1"},
      {"{{A}}", "{{A}}"},      // names are case-sensitive
      {"{{ a }}", "{{ a }}"},  // and hold no blanks around them
      {"{{missing}}/{{a}}", "{{missing}}/1"},
      {"{{b}}", "{{a}}"},  // a replaced value is not scanned again
      {"{{{{a}}}}", "{{1}}"},
      {"{{a", "{{a"},
      {"a}}", "a}}"},
      {"{{A B}}", "sp"},
      {"{{}}", "empty"},
      {"", ""},
  };
  // Replacement is one left-to-right pass: in "{{{{a}}}}" only the inner "{{a}}" forms a name,
  // leaving "{{1}}".
  for (const Case& c : cases) EXPECT_EQ(replacePlaceholders(c.in, vars), c.out) << c.in;
}

// Canonical keys uppercase the first character and each one after '-', and lowercase the rest. '_'
// does not start a new word, a leading digit stays as it is, and a name that is not a token comes
// back unchanged.
TEST(APIScript, HeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-TESSALINE-VERSION", "X-Tessaline-Version"},
      {"x-client-os", "X-Client-Os"},
      {"accept", "Accept"},
      {"a--b", "A--B"},
      {"x_under", "X_under"},
      {"1abc-def", "1abc-Def"},
      {"bad name", "bad name"},  // not a token: left alone
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
  // Names reject blanks and ':', while letters, digits, '-' and '_' pass.
  EXPECT_FALSE(validHeaderName("bad name"));
  EXPECT_FALSE(validHeaderName("a:b"));
  EXPECT_TRUE(validHeaderName("X-Ok_1"));
  // Values allow tab and non-ASCII bytes but not CR/LF, which would start a new header line.
  EXPECT_TRUE(validHeaderValue("tab\tand ünïcode"));
  EXPECT_FALSE(validHeaderValue("v\r\nX-Injected: 1"));
  // The explicit length of 5 keeps the embedded NUL in the view; a plain C string would end before
  // it.
  EXPECT_FALSE(validHeaderValue(std::string_view("nul\0x", 5)));
}

}  // namespace
}  // namespace tess
