/*
 * Checks how store records turn into JSON text and back: which keys are written and in what order,
 * which keys are dropped when empty, how times, nulls, escapes and bad UTF-8 come out, and what
 * error a value of the wrong kind gives. The helpers chain toJson, dumpJson, parseJson and
 * fromJson (or their list forms), so a record or a fixture file takes the same write and read path
 * the store uses. Fixture files are compared byte for byte with what is written back, so key order
 * and indentation are part of what is tested. Time text depends on the local zone, which SetUp
 * pins before each test.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

namespace tess {
namespace {

// Time stamps are written in the local zone; pin it so the expected text is fixed.
class RecordsTest : public ::testing::Test {
 protected:
  // Runs before each test. The overwrite flag of 1 replaces any TZ already in the environment, and
  // tzset makes the C library read it again; without that call, later local time conversions could
  // still use the earlier zone.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

// Writes a record in the indented style, parses that text and reads it into a fresh default T, so
// fields that were not written come back at their defaults. Failures are reported with EXPECT, not
// ASSERT, so the test goes on with whatever out holds. When text is given, it receives the written
// JSON so the caller can check its form.
template <typename T>
T roundTrip(const T& in, std::string* text = nullptr) {
  std::string s = dumpJson(toJson(in), JsonStyle::Indented);
  if (text) *text = s;
  auto parsed = parseJson(s);
  EXPECT_TRUE(parsed.ok()) << s;
  T out;
  Status st = fromJson(*parsed, out);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return out;
}

// Reads in binary mode so bytes and line endings stay as stored. A file that can't be opened is
// reported here and gives an empty string, which the empty-text check in the file test then
// catches.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TESS_SOURCE_DIR) + "/tests/fixtures/records/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the file as the store does and writes what was read as the store would.
template <typename T>
std::string reread(const std::string& text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  // Returns an empty string on a parse failure, so the caller's comparison with the file fails
  // instead of reading a failed result.
  if (!j.ok()) return "";
  T v;
  Status st = fromJson(*j, v);
  // The error message is read only from a failed status.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return dumpJson(toJson(v), JsonStyle::Indented);
}

// Same as reread, but for files that hold an array of records; it goes through fromJsonList and
// toJsonList.
template <typename T>
std::string rereadList(const std::string& text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  if (!j.ok()) return "";
  std::vector<T> v;
  Status st = fromJsonList(*j, v);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return dumpJson(toJsonList(v), JsonStyle::Indented);
}

// A data folder's files, every key of every record kind set and left at its zero value, are
// written back byte for byte after a load.
TEST_F(RecordsTest, RecordFilesAreWrittenBackAsTheyWereRead) {
  // Each file is paired with the reader for its record kind. The -empty files check what is
  // written when nothing is set.
  const std::pair<const char*, std::function<std::string(const std::string&)>> cases[] = {
      {"catalog.json", reread<Catalog>},    {"catalog-empty.json", reread<Catalog>},
      {"hosts.json", rereadList<Host>},     {"services.json", rereadList<Service>},
      {"runs.json", rereadList<tess::Run>}, {"schedules.json", rereadList<Schedule>},
      {"config.json", reread<Config>},      {"config-empty.json", reread<Config>},
  };
  for (const auto& [file, again] : cases) {
    const std::string text = fixture(file);
    ASSERT_FALSE(text.empty()) << file;
    // The function both reads and rewrites the text, so any key the reader drops or the writer
    // reorders shows up as a text difference.
    EXPECT_EQ(again(text), text) << file;
  }
  // A file written by hand or by an older release: keys in another case, nulls, unknown keys
  // and the flag that is only ever written.
  EXPECT_EQ(rereadList<Host>(fixture("hosts-old-form.json")), fixture("hosts.json"));
}

TEST_F(RecordsTest, UnreadablePasswordFlagIsWrittenLastAndNeverRead) {
  Host h;
  h.id = "host-1";
  h.passwordUnreadable = true;
  h.sealedPassword = "dp1:x";
  // Without a style, dumpJson gives compact text with no spaces, and the ends_with check depends
  // on that.
  const std::string text = dumpJson(toJson(h));
  EXPECT_TRUE(text.ends_with(R"("probeAt":"0001-01-01T00:00:00Z","passwordUnreadable":true})"))
      << text;
  // No key or value containing "sealed" may appear anywhere in the written text.
  EXPECT_EQ(text.find("sealed"), std::string::npos) << text;
  Host back;
  ASSERT_TRUE(fromJson(*parseJson(text), back).ok());
  // Reading sets neither field, so a file can never turn the flag on or supply a sealed value.
  EXPECT_FALSE(back.passwordUnreadable);
  EXPECT_TRUE(back.sealedPassword.empty());
}

// Empty params, files and docs are written as null, not as empty arrays. Unset services, admin,
// custom and lang are left out of the compact text altogether. A null reads back as an empty list.
TEST_F(RecordsTest, ScriptWithoutListsWritesNullAndReadsEmpty) {
  Script s;
  s.id = "sc-1";
  s.file = "linux/a.sh";
  std::string compact = dumpJson(toJson(s));
  EXPECT_EQ(compact,
            R"({"id":"sc-1","name":"","file":"linux/a.sh","os":"","app":"","category":"","risk":"",)"
            R"("desc":"","usage":"","args":"","params":null,"files":null,"docs":null})");
  std::string text;
  Script back = roundTrip(s, &text);
  EXPECT_TRUE(back.params.empty());
  // The indented style puts one space after each colon, so the search text includes it.
  EXPECT_NE(text.find("\"params\": null"), std::string::npos);

  // The second value of a parameter is its default, as the defaultValue check below shows.
  s.params = {{"PORT", "8080", "端口"}};
  s.services = {"svc-1"};
  s.admin = s.custom = true;
  s.lang = "bash";
  back = roundTrip(s);
  ASSERT_EQ(back.params.size(), 1u);
  EXPECT_EQ(back.params[0].defaultValue, "8080");
  EXPECT_EQ(back.services, s.services);
  EXPECT_TRUE(back.admin && back.custom);
  EXPECT_EQ(back.lang, "bash");
}

// A host that was never probed still writes probeAt as the zero time text, which reads back as a
// time whose isZero holds. name and user are written even when empty. The indented layout uses two
// spaces per level and has no trailing newline.
TEST_F(RecordsTest, HostWithoutProbeKeepsZeroTimeAndDropsEmptyKeys) {
  Host h;
  h.id = "host-1";
  h.addr = "127.0.0.1";
  h.port = 22;
  h.os = "linux";
  std::string text = dumpJson(toJson(h), JsonStyle::Indented);
  EXPECT_EQ(text,
            "{\n  \"id\": \"host-1\",\n  \"name\": \"\",\n  \"addr\": \"127.0.0.1\",\n  \"port\": 22,\n"
            "  \"user\": \"\",\n  \"os\": \"linux\",\n  \"probeAt\": \"0001-01-01T00:00:00Z\"\n}");
  Host back = roundTrip(h);
  EXPECT_TRUE(back.probeAt.isZero());
  EXPECT_EQ(back.port, 22);
}

TEST_F(RecordsTest, ServicePortOmittedOnlyWhenZero) {
  Service s;
  s.id = "svc-1";
  // While port is zero and env is empty, neither key is written; once set, both follow host.
  EXPECT_EQ(dumpJson(toJson(s)), R"({"id":"svc-1","name":"","protocol":"","host":""})");
  s.port = 8080;
  s.env = "测试";
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"id":"svc-1","name":"","protocol":"","host":"","port":8080,"env":"测试"})");
  EXPECT_EQ(roundTrip(s).port, 8080);
}

// startedAt is written in the pinned zone with its offset. The nanoseconds 123456700 become the
// fraction .1234567 because the trailing zeros are dropped. The unset endedAt is the zero time in
// UTC, and an empty env writes no env key.
TEST_F(RecordsTest, RunInProgressAndFinished) {
  tess::Run r;
  r.id = "run-1";
  r.status = "running";
  r.exitCode = -1;
  r.startedAt = Time::fromUnixNano(1738339199'123456700LL);
  std::string text = dumpJson(toJson(r));
  EXPECT_NE(text.find(R"("exitCode":-1,"startedAt":"2025-01-31T23:59:59.1234567+08:00","endedAt":"0001-01-01T00:00:00Z")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("env"), std::string::npos);

  r.env = {{"SERVICE_B", "2"}, {"SERVICE_A", "1"}};
  r.endedAt = Time::fromUnixSeconds(1738339260);
  r.origin = "batch";
  tess::Run back = roundTrip(r);
  EXPECT_EQ(back.exitCode, -1);
  // Equality after the round trip shows the written fraction keeps every nonzero digit of the
  // nanoseconds.
  EXPECT_EQ(back.startedAt, r.startedAt);
  EXPECT_EQ(back.endedAt, r.endedAt);
  EXPECT_EQ(back.env, r.env);
  EXPECT_EQ(back.origin, "batch");
}

// ScriptId and EXITCODE match scriptId and exitCode despite the case. extra is skipped whole even
// though it nests an object and an array. A null status leaves the string empty instead of
// failing.
TEST_F(RecordsTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto j = parseJson(R"({"ScriptId":"sc-9","EXITCODE":3,"extra":{"x":[1]},"status":null})");
  ASSERT_TRUE(j.ok());
  tess::Run r;
  ASSERT_TRUE(fromJson(*j, r).ok());
  EXPECT_EQ(r.scriptId, "sc-9");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.status, "");

  // The exact key wins over one that differs only in case.
  j = parseJson(R"({"NAME":"upper","name":"exact"})");
  // Neither key maps to a Doc field, so title stays empty. Host does have name, and the exactly
  // spelled key wins even though the upper-case one comes first.
  Doc d;
  ASSERT_TRUE(fromJson(*j, d).ok());
  EXPECT_EQ(d.title, "");
  Host h;
  ASSERT_TRUE(fromJson(*j, h).ok());
  EXPECT_EQ(h.name, "exact");
}

TEST_F(RecordsTest, HtmlCharactersAreEscapedAndReadBack) {
  Doc d;
  d.title = "<b>A & B</b>";
  std::string text;
  Doc back = roundTrip(d, &text);
  EXPECT_NE(text.find(R"(\u003cb\u003eA \u0026 B\u003c/b\u003e)"), std::string::npos) << text;
  EXPECT_EQ(back.title, d.title);
}

TEST_F(RecordsTest, InvalidUtf8BecomesReplacementCharacter) {
  Doc d;
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and b
  // would otherwise join it. The three-byte sequence is cut short after two bytes, and each of
  // those bytes becomes a separate U+FFFD.
  d.title = "a\xff" "b\xe4\xb8";
  std::string text;
  Doc back = roundTrip(d, &text);
  EXPECT_NE(text.find(R"("a\ufffdb\ufffd\ufffd")"), std::string::npos) << text;
  EXPECT_EQ(back.title, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Each input gives a Host field a value of the wrong kind: a string or a fraction for port, a
// string for https, a non-time string or a number for probeAt, and an array for name. The error
// message must name the field.
TEST_F(RecordsTest, WrongKindsFailWithTheField) {
  struct Case {
    const char* json;
    const char* field;
  };
  const Case cases[] = {
      {R"({"port":"22"})", "port"},
      {R"({"port":1.5})", "port"},
      {R"({"https":"yes"})", "https"},
      {R"({"probeAt":"yesterday"})", "probeAt"},
      {R"({"probeAt":5})", "probeAt"},
      {R"({"name":["x"]})", "name"},
  };
  for (const auto& c : cases) {
    auto j = parseJson(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    Host h;
    Status st = fromJson(*j, h);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_NE(st.error().message.find(c.field), std::string::npos) << st.error().message;
  }
  Host h;
  // A top-level value that is not an object fails too.
  EXPECT_FALSE(fromJson(Json("text"), h).ok());
  Script s;
  // Elements inside lists and maps are checked as well: a number in files, an object for params,
  // and a number as an env value.
  EXPECT_FALSE(fromJson(*parseJson(R"({"files":[1]})"), s).ok());
  EXPECT_FALSE(fromJson(*parseJson(R"({"params":{"name":"x"}})"), s).ok());
  tess::Run r;
  EXPECT_FALSE(fromJson(*parseJson(R"({"env":{"A":1}})"), r).ok());
}

TEST_F(RecordsTest, ListsAndConfigRoundTrip) {
  Catalog cat;
  EXPECT_EQ(dumpJson(toJson(cat)), R"({"scripts":null,"docs":null})");
  // The brace form of a Doc is id, title, file and custom.
  cat.docs.push_back({"doc-1", "T", "t.md", true});
  Catalog back = roundTrip(cat);
  ASSERT_EQ(back.docs.size(), 1u);
  EXPECT_TRUE(back.docs[0].custom);

  // One schedule has timing set and the other has only lastStatus, so both filled and default
  // fields go through the list form.
  std::vector<Schedule> scheds(2);
  scheds[0].id = "sched-1";
  scheds[0].mode = "daily";
  scheds[0].at = "08:30";
  scheds[0].enabled = true;
  scheds[0].nextAt = Time::fromUnixSeconds(1738339200);
  scheds[1].id = "sched-2";
  scheds[1].lastStatus = "failed";
  auto j = parseJson(dumpJson(toJsonList(scheds), JsonStyle::Indented));
  ASSERT_TRUE(j.ok());
  std::vector<Schedule> got;
  ASSERT_TRUE(fromJsonList(*j, got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].nextAt, scheds[0].nextAt);
  EXPECT_TRUE(got[0].enabled);
  EXPECT_EQ(got[1].lastStatus, "failed");
  // An empty list writes as null, and reading null empties the list, clearing the two schedules
  // got held before.
  EXPECT_EQ(dumpJson(toJsonList(std::vector<Schedule>{})), "null");
  ASSERT_TRUE(fromJsonList(Json(nullptr), got).ok());
  EXPECT_TRUE(got.empty());

  Config cfg;
  cfg.cloud.keep = 10;
  cfg.cloud.url = "https://dav.invalid/";
  // lastSize and password are left out while zero and empty.
  EXPECT_EQ(dumpJson(toJson(cfg)),
            R"({"updateSource":"","cloud":{"enabled":false,"url":"https://dav.invalid/","user":"","dir":"",)"
            R"("keep":10,"lastAt":"0001-01-01T00:00:00Z"}})");
  cfg.cloud.lastSize = 1234;
  cfg.cloud.password = "secret";
  // Once set, lastSize and password are written and read back.
  Config cb = roundTrip(cfg);
  EXPECT_EQ(cb.cloud.lastSize, 1234);
  EXPECT_EQ(cb.cloud.password, "secret");
  EXPECT_EQ(cb.cloud.keep, 10);
}

}  // namespace
}  // namespace tess
