// Cutting output into lines: carriage returns, chunking, the last line, over-long lines, and
// the shared writer of two streams.
#include "exec/line_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "exec/runner.h"
#include "support/run_fixture.h"

namespace tess {
namespace {

std::vector<std::string> cutAll(const std::vector<std::string>& chunks, size_t max = kMaxLine) {
  std::vector<std::string> out;
  LineCutter cut(max);
  auto sink = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) cut.feed(c, sink);
  cut.flush(sink);
  return out;
}

TEST(LineCutter, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V chunks;
    V lines;
  } cases[] = {
      {{"a\r\r\nb"}, {"a", "b"}},
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"on", "e\nt", "wo"}, {"one", "two"}},
      {{"a\rb\r\n"}, {"a\rb"}},  // only trailing carriage returns go
      {{"\n\n"}, {"", ""}},
      {{"last\r"}, {"last"}},
      {{"\r"}, {""}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cutAll(c.chunks), c.lines) << ::testing::PrintToString(c.chunks);
}

TEST(LineCutter, LinesUpToTheLimitStayWholeLongerOnesArePieces) {
  // With a limit of 4: a line of 4 stays whole, one of 10 gives 4, 4 and 2, however it arrives.
  using V = std::vector<std::string>;
  EXPECT_EQ(cutAll({"abcd\n"}, 4), (V{"abcd"}));
  EXPECT_EQ(cutAll({"abcdefghij\nk"}, 4), (V{"abcd", "efgh", "ij", "k"}));
  EXPECT_EQ(cutAll({"ab", "cdefg", "hij", "\n"}, 4), (V{"abcd", "efgh", "ij"}));
  EXPECT_EQ(cutAll({"abcdefgh", "\n"}, 4), (V{"abcd", "efgh"}));
  EXPECT_EQ(cutAll({"abcdefghij"}, 4), (V{"abcd", "efgh", "ij"}));
  EXPECT_EQ(cutAll({"abcd\r", "\n"}, 4), (V{"abcd"}));  // the line end arrives in two reads
  EXPECT_EQ(cutAll({std::string(9, '\r')}, 4), (V{"\r\r\r\r", "\r\r\r\r", ""}));  // still drained

  std::string mib(kMaxLine, 'x');
  auto whole = cutAll({mib.substr(0, 1000), mib.substr(1000) + "\r\n"});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), kMaxLine);
}

TEST(LineWriter, TwoStreamsSharingOneWriterNeverMixInsideALine) {
  test::RunFixture fx;
  fx.addScript("lx", "linux/a.sh", "linux", "echo a\n");
  Executors ex;
  ex.local = [&](const ExecCall& c) {
    LineWriter w(c.live);
    // Each write carries whole lines, as the output threads of a remote command deliver them.
    auto stream = [&](char tag) {
      std::string line(40, tag);
      for (int i = 0; i < 1'000; ++i) w.write(line + "\n" + line + "\n");
    };
    std::thread a(stream, 'a'), b(stream, 'b');
    a.join();
    b.join();
    w.write("tail");
    w.flush();
    return ExecResult::exited(0);
  };
  Runner runner(fx.store(), RunnerOptions{nullptr, ex, "linux"});
  auto run = runner.Start(test::runRequest("lx"));
  ASSERT_TRUE(run.ok());
  test::waitRun(runner, run->id);
  auto lines = test::logLines(fx.store(), run->id);
  ASSERT_EQ(lines.size(), 4'002u);
  EXPECT_EQ(lines[4'000], "tail");
  for (size_t i = 0; i < 4'000; ++i) {
    ASSERT_EQ(lines[i].size(), 40u) << i;
    EXPECT_EQ(lines[i], std::string(40, lines[i][0])) << i;
  }
}

}  // namespace
}  // namespace tess
