// The Runner's live runs: the replay buffer, followers that fall behind, stall or join late,
// and the encoded output followers share.
#include "exec/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/stop_wait.h"
#include "exec/live_run.h"
#include "support/run_fixture.h"
#include "unit/exec/runner_fixture.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

TEST_F(RunnerTest, ReplayBufferKeepsTheFirst50000LinesAndTheLogKeepsAll) {
  rec.body = [](const ExecCall& c) {
    for (int i = 0; i < 60'000; ++i) c.live.emit("line " + std::to_string(i));
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  Subscription late = runner().Live(run.id)->subscribe();
  auto replay = late.replay.lines();
  ASSERT_EQ(replay.size(), kReplayLines);
  EXPECT_EQ(replay.front(), "line 0");
  EXPECT_EQ(replay.back(), "line 49999");
  RunFollower::Piece rest;
  EXPECT_EQ(late.follower->take(rest, 0ms), RunFollower::Take::Ended);
  EXPECT_TRUE(rest.text.empty());

  auto log = logLines(fx.store(), run.id);
  ASSERT_EQ(log.size(), 60'001u);
  EXPECT_EQ(log[59'999], "line 59999");
  EXPECT_EQ(log.back(), "[结束] 退出码=0 状态=success 耗时=0s");
}

TEST_F(RunnerTest, ReplayBufferStopsAtItsByteCapForLongLines) {
  const size_t lineSize = kReplayBytes / 64;
  rec.body = [&](const ExecCall& c) {
    for (int i = 0; i < 70; ++i) c.live.emit(std::string(lineSize, static_cast<char>('A' + i % 26)));
    c.live.emit("short");  // fits, but the replay stays a prefix of the run
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  auto replay = runLines(runner(), run.id);
  ASSERT_EQ(replay.size(), 64u);
  EXPECT_EQ(replay[63], std::string(lineSize, 'A' + 63 % 26));
  auto log = logLines(fx.store(), run.id);
  ASSERT_EQ(log.size(), 72u);
  EXPECT_EQ(log[70], "short");
}

// Takes everything a follower gives until its run ended: the text and the lines skipped.
struct Followed {
  std::string text;  // with an encoder, the encoded text
  uint64_t skipped = 0;
  int gaps = 0;
};
Followed drain(RunFollower& f, std::chrono::milliseconds wait = 10s) {
  Followed got;
  RunFollower::Piece p;
  for (;;) {
    auto took = f.take(p, wait);
    if (took == RunFollower::Take::Ended) return got;
    if (took == RunFollower::Take::Timeout) {
      ADD_FAILURE() << "no output in time";
      return got;
    }
    got.text.append(p.text);
    for (auto piece : p.encoded) got.text.append(piece);
    got.skipped += p.skipped;
    got.gaps += p.skipped > 0 ? 1 : 0;
  }
}

std::string logText(Store& store, const std::string& id) {
  auto log = store.RunLog(id);
  EXPECT_TRUE(log.ok());
  return log.ok() ? std::string(*log) : "";
}

// A line of exactly 100 bytes with the line feed, numbered.
std::string numbered(int i) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "%099d", i);
  return std::string(buf, 99);
}

TEST_F(RunnerTest, AFollowerThatFallsBehindReadsTheLogAndLosesNothing) {
  // Far more than the window of the latest output that stays in memory, twice: once caught up
  // while the run still goes, once after its end. The follower reads nothing meanwhile.
  const int kLines = static_cast<int>(3 * kFollowWindowBytes / 100);
  OneShot subscribed, firstRead;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    for (int half = 0; half < 2; ++half) {
      LiveRun::Batch batch(c.live);
      for (int i = 0; i < kLines; ++i) batch.emit(numbered(half * kLines + i));
    }
    firstRead.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(2 * kLines + i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription sub = l->subscribe();
  subscribed.fire();
  // The first part, while the run waits.
  std::string got;
  RunFollower::Piece p;
  while (got.size() < 2u * kLines * 100) {
    ASSERT_EQ(sub.follower->take(p, 10s), RunFollower::Take::Text);
    EXPECT_EQ(p.skipped, 0u);
    got.append(p.text);
  }
  firstRead.fire();
  waitRun(runner(), run->id);
  Followed rest = drain(*sub.follower);
  EXPECT_EQ(rest.skipped, 0u);
  EXPECT_EQ(got + rest.text, logText(fx.store(), run->id));
}

TEST_F(RunnerTest, AStalledFollowerSkipsToTheRunsMemoryOnce) {
  const int kLines = static_cast<int>(3 * kFollowWindowBytes / 100);
  // The follower's clock: a stall is the time between taking output and asking again.
  std::atomic<int64_t> now{0};
  FollowOptions opts;
  opts.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); };
  opts.stall = 5s;
  OneShot subscribed, firstTaken;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    c.live.emit("first");
    firstTaken.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  Subscription sub = runner().Live(run->id)->subscribe(opts);
  subscribed.fire();
  RunFollower::Piece p;
  ASSERT_EQ(sub.follower->take(p, 10s), RunFollower::Take::Text);
  EXPECT_EQ(p.text, "first\n");
  // Behind by far more than memory holds, and away for longer than the stall: one skip.
  firstTaken.fire();
  waitRun(runner(), run->id);
  now = 6;
  Followed rest = drain(*sub.follower);
  EXPECT_EQ(rest.gaps, 1);
  EXPECT_GT(rest.skipped, 0u);
  std::string log = logText(fx.store(), run->id);
  // What it got is the end of the log, and with the skipped lines adds up to all of it.
  ASSERT_LE(rest.text.size(), log.size());
  EXPECT_EQ(log.substr(log.size() - rest.text.size()), rest.text);
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_EQ(1 + rest.skipped + static_cast<uint64_t>(lines(rest.text)),
            static_cast<uint64_t>(lines(log)));

  // The same backlog without the stall is read in full.
  OneShot again;
  rec.body = [&](const ExecCall& c) {
    again.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run2 = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run2.ok());
  Subscription sub2 = runner().Live(run2->id)->subscribe(opts);
  again.fire();
  waitRun(runner(), run2->id);
  Followed all = drain(*sub2.follower);
  EXPECT_EQ(all.skipped, 0u);
  EXPECT_EQ(all.text, logText(fx.store(), run2->id));
}

TEST_F(RunnerTest, TwoFollowersSeeTheSameLinesInTheLogsOrder) {
  OneShot subscribed;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    // Two writers at once, as the two output readers of a process.
    auto writer = [&](const char* tag) {
      for (int i = 0; i < 20'000; ++i) {
        if (i % 100 == 0) {
          LiveRun::Batch batch(c.live);
          for (int k = 0; k < 50; ++k) batch.emit(tag + std::to_string(i) + "." + std::to_string(k));
        }
        c.live.emit(tag + std::to_string(i));
      }
    };
    std::thread out(writer, "out"), err(writer, "err");
    out.join();
    err.join();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription subA = l->subscribe(), subB = l->subscribe();
  Followed a, b;
  std::thread ta([&] { a = drain(*subA.follower); });
  std::thread tb([&] { b = drain(*subB.follower); });
  subscribed.fire();
  ta.join();
  tb.join();
  std::string log = logText(fx.store(), run->id);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * (20'000 + 200 * 50) + 1);
  EXPECT_EQ(a.text, log);
  EXPECT_EQ(b.text, log);
}

TEST_F(RunnerTest, LongBatchesReachTheLogAsTheyGo) {
  OneShot subscribed;
  Subscription reader;
  std::string logMidBatch;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    // A batch longer than kPublishLines, as one big read gives.
    LiveRun::Batch batch(c.live);
    for (size_t i = 0; i < 3 * kPublishLines; ++i) {
      batch.emit("b" + std::to_string(i));
      if (i + 1 == kPublishLines) {
        // Still inside the batch: the lines so far are already in the file.
        auto log = fx.store().RunLog(c.live.run()->id);
        if (log.ok()) logMidBatch = *log;
      }
    }
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  reader = runner().Live(run->id)->subscribe();
  subscribed.fire();
  waitRun(runner(), run->id);

  std::string want;
  for (size_t i = 0; i < kPublishLines; ++i) want += "b" + std::to_string(i) + "\n";
  EXPECT_EQ(logMidBatch, want);
  EXPECT_EQ(drain(*reader.follower).text, logText(fx.store(), run->id));
}

TEST_F(RunnerTest, SubscribingToAFinishedRunGivesItsLinesAndAnEndedQueue) {
  rec.body = [](const ExecCall& c) {
    c.live.emit("only");
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  Subscription sub = runner().Live(run.id)->subscribe();
  EXPECT_EQ(sub.replay.lines(),
            (std::vector<std::string>{"only", "[结束] 退出码=0 状态=success 耗时=0s"}));
  RunFollower::Piece rest;
  EXPECT_EQ(sub.follower->take(rest, 0ms), RunFollower::Take::Ended);
  // A line emitted after the end reaches memory only.
  runner().Live(run.id)->emit("late");
  EXPECT_EQ(runLines(runner(), run.id).back(), "late");
  EXPECT_EQ(logLines(fx.store(), run.id).back(), "[结束] 退出码=0 状态=success 耗时=0s");
}

TEST_F(RunnerTest, AFinishedRunGivesItsLinesBackWholeFromMemoryOrLog) {
  // Every write to /dev/full fails, so the lines stay in memory; a log that took them gives
  // them back from the file, lines holding line feeds of their own still whole.
  std::string feeds(kReplayLines + 1, '\n');
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  } cases[] = {
      {"/dev/full", {"kept", "a\nb"}},
      {"feeds.log", {"kept", feeds, "", "x\ny", "after", ""}},
      {"last.log", {"a", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::path path =
        c.file[0] == '/' ? std::filesystem::path(c.file) : fx.dataDir() / c.file;
    std::FILE* log = std::fopen(path.c_str(), "wb");
    ASSERT_NE(log, nullptr);
    auto r = std::make_shared<tess::Run>();
    r->id = "run-kept";
    LiveRun live(r, fx.store(), log, path);
    for (const auto& line : c.lines) live.emit(line);
    EXPECT_EQ(live.subscribe().replay.lines(), c.lines);  // from memory while running
    ASSERT_TRUE(live.finish("success", 0));
    EXPECT_EQ(live.subscribe().replay.lines(), c.lines);
  }
}

// An encoder whose output is easy to check: each line in brackets.
template <typename Out>
void bracketLines(Out& out, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out += '[';
    out.append(text.substr(0, nl));
    out += "]\n";
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

TEST_F(RunnerTest, FollowersWithOneEncoderShareWhatItMadeAndGetTheWholeLogEncoded) {
  // Twice the window of memory after the first batch: at the end both followers read most
  // of it back from the log file.
  const int kLines = static_cast<int>(2 * kFollowWindowBytes / 100);
  OneShot replayed, subscribed, batchDone, batchTaken;
  rec.body = [&](const ExecCall& c) {
    c.live.emit("before");  // the replay
    replayed.fire();
    subscribed.wait();
    {
      LiveRun::Batch batch(c.live);
      for (int i = 0; i < 1000; ++i) batch.emit(numbered(i));
    }
    batchDone.fire();
    batchTaken.wait();
    for (int i = 1000; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  replayed.wait();
  Subscription a = l->subscribe(bracketLines<EncodedText>),
               b = l->subscribe(bracketLines<EncodedText>);
  subscribed.fire();

  // The replay, encoded once: the same blocks for both.
  ASSERT_NE(a.replay.encoded(), nullptr);
  ASSERT_NE(b.replay.encoded(), nullptr);
  ASSERT_EQ(a.replay.encoded()->size(), b.replay.encoded()->size());
  std::string replayA, replayB;
  for (size_t i = 0; i < a.replay.encoded()->size(); ++i) {
    EXPECT_EQ((*a.replay.encoded())[i].get(), (*b.replay.encoded())[i].get());
    replayA += (*a.replay.encoded())[i]->text;
    replayB += (*b.replay.encoded())[i]->text;
  }

  // What the batch published: the second follower gets the very text the first one made.
  batchDone.wait();
  auto takeBatch = [](RunFollower& f, std::vector<const void*>& at) {
    std::string got;
    RunFollower::Piece p;
    while (std::count(got.begin(), got.end(), '\n') < 1000) {
      if (f.take(p, 10s) != RunFollower::Take::Text) break;
      EXPECT_TRUE(p.text.empty());
      for (auto piece : p.encoded) {
        got.append(piece);
        at.push_back(piece.data());
      }
    }
    return got;
  };
  std::vector<const void*> atA, atB;
  std::string batchA = takeBatch(*a.follower, atA), batchB = takeBatch(*b.follower, atB);
  EXPECT_EQ(atA, atB);
  batchTaken.fire();

  waitRun(runner(), run->id);
  Followed restA = drain(*a.follower), restB = drain(*b.follower);
  EXPECT_EQ(restA.skipped + restB.skipped, 0u);
  std::string want;
  bracketLines(want, logText(fx.store(), run->id));
  EXPECT_EQ(replayA + batchA + restA.text, want);
  EXPECT_EQ(replayB + batchB + restB.text, want);
}

TEST_F(RunnerTest, PastTheLimitOfKeptBlocksFollowersStandingTogetherStillShareTheNewest) {
  // A follower that never takes (and never counts as stalled) holds every block made after it
  // joined, up to the limit of what a run keeps (8 MiB); past it two followers taking turns
  // must still get the very same blocks, not each one made for itself.
  constexpr int kLines = 120'000;  // 12 MB
  OneShot subscribed;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    LiveRun::Batch batch(c.live);
    for (int i = 0; i < kLines; ++i) batch.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  FollowOptions still;
  still.encode = bracketLines<EncodedText>;
  const auto now = std::chrono::steady_clock::now();
  still.clock = [now] { return now; };
  Subscription lagging = l->subscribe(still), b = l->subscribe(still), c = l->subscribe(still);
  subscribed.fire();
  waitRun(runner(), run->id);

  std::string textB, textC;
  size_t pieces = 0, shared = 0;
  RunFollower::Piece pb, pc;
  for (;;) {
    auto tb = b.follower->take(pb, 10s);
    auto tc = c.follower->take(pc, 10s);
    ASSERT_EQ(tb, tc);
    if (tb == RunFollower::Take::Ended) break;
    ASSERT_EQ(tb, RunFollower::Take::Text);
    ASSERT_EQ(pb.encoded.size(), pc.encoded.size());
    for (size_t i = 0; i < pb.encoded.size(); ++i) {
      textB += pb.encoded[i];
      textC += pc.encoded[i];
      ++pieces;
      if (pb.encoded[i].data() == pc.encoded[i].data() && pb.shared[i] && pb.shared[i] == pc.shared[i])
        ++shared;
    }
  }
  std::string want;
  bracketLines(want, logText(fx.store(), run->id));
  ASSERT_GT(want.size(), 10u << 20);
  EXPECT_EQ(textB, want);
  EXPECT_EQ(textC, want);
  EXPECT_EQ(shared, pieces) << "pieces each follower made for itself";
  (void)lagging;
}

TEST_F(RunnerTest, AFollowerJoiningInsideASharedBlockEncodesItsPartInSmallSlices) {
  // B joins between two batches; A then makes one shared block of both, so B stands inside
  // it and encodes the rest of that block on its own: in slices, never the whole rest held at
  // once (fifty followers joining at once would each hold a block's worth).
  OneShot aIn, firstDone, bIn, secondDone;
  rec.body = [&](const ExecCall& c) {
    aIn.wait();
    for (int half = 0; half < 2; ++half) {
      {
        LiveRun::Batch batch(c.live);
        for (int i = 0; i < 1000; ++i) batch.emit(numbered(half * 1000 + i));
      }
      if (half == 0) {
        firstDone.fire();
        bIn.wait();
      }
    }
    secondDone.fire();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription a = l->subscribe(bracketLines<EncodedText>);
  aIn.fire();
  firstDone.wait();
  Subscription b = l->subscribe(bracketLines<EncodedText>);
  bIn.fire();
  secondDone.wait();

  // A's first take makes the shared block from where A stands, over both batches.
  RunFollower::Piece pa;
  ASSERT_EQ(a.follower->take(pa, 10s), RunFollower::Take::Text);
  ASSERT_FALSE(pa.encoded.empty());
  const char* blockBegin = pa.encoded.front().data();
  const char* blockEnd = blockBegin + pa.encoded.front().size();
  ASSERT_GT(pa.encoded.front().size(), 150'000u);  // both batches: B's join lies inside

  std::string gotB;
  size_t ownPieces = 0;
  RunFollower::Piece pb;
  while (std::count(gotB.begin(), gotB.end(), '\n') < 1000) {
    ASSERT_EQ(b.follower->take(pb, 10s), RunFollower::Take::Text);
    for (auto piece : pb.encoded) {
      gotB.append(piece);
      if (piece.data() >= blockBegin && piece.data() < blockEnd) continue;  // shared
      ++ownPieces;
      EXPECT_LE(piece.size(), 64u * 1024) << "a follower's own encoding held too much at once";
    }
  }
  EXPECT_GT(ownPieces, 1u);

  waitRun(runner(), run->id);
  Followed restA = drain(*a.follower), restB = drain(*b.follower);
  std::string log = logText(fx.store(), run->id);
  size_t joinedAt = log.find(numbered(1000) + "\n");
  ASSERT_NE(joinedAt, std::string::npos);
  std::string wantA, wantB;
  bracketLines(wantA, log);
  bracketLines(wantB, log.substr(joinedAt));
  std::string gotA(pa.encoded.front());
  for (size_t i = 1; i < pa.encoded.size(); ++i) gotA.append(pa.encoded[i]);
  EXPECT_EQ(gotA + restA.text, wantA);
  EXPECT_EQ(gotB + restB.text, wantB);
  EXPECT_EQ(restA.skipped + restB.skipped, 0u);
}

}  // namespace
}  // namespace tess
