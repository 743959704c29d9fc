// The program killed with SIGKILL at random moments while changes stream in (script saves,
// host saves, runs starting and ending, schedule saves, script and workspace imports), then started again over the
// same folders, round after round: every start loads, no record file is empty or damaged,
// and every change that was answered before the kill is still there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/temp_dir.h"
#include "support/workbench.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the program answered with success before it was killed.
struct Acknowledged {
  std::map<std::string, std::string> scripts;  // id -> content
  std::map<std::string, std::string> hosts;    // id -> name
  std::set<std::string> runs;
  std::set<std::string> schedules;
};

int rounds() {
  if (const char* r = std::getenv("TESS_CRASH_ROUNDS")) return std::max(1, std::atoi(r));
  return 25;
}

// One stream of changes until `stop`; records what was answered 200.
void changeStream(test::Workbench& wb, int round, std::atomic<bool>& stop, Acknowledged& ack,
                  std::mutex& mu) {
  for (int i = 0; !stop; ++i) {
    std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
    int st = 0;
    switch (i % 6) {
      case 0:
      case 3: {
        std::string id = "crash-" + tag;
        std::string content = "echo " + tag + "\n" + std::string(i % 4 * 900, '#') + "\n";
        wb.json("POST", "/api/scripts",
                Json{{"script", {{"id", id}, {"name", id}, {"file", "linux/" + id + ".sh"},
                                 {"os", "linux"}}},
                     {"content", content}},
                &st);
        if (st == 200) {
          std::lock_guard lock(mu);
          ack.scripts[id] = content;
        }
        break;
      }
      case 1: {
        Json h = wb.json("POST", "/api/hosts",
                         Json{{"name", "h-" + tag}, {"addr", "127.0.0.1"}, {"port", 1},
                              {"user", "root"}, {"password", "pw-" + tag}, {"os", "linux"}},
                         &st);
        if (st == 200) {
          std::lock_guard lock(mu);
          ack.hosts[h.value("id", "")] = "h-" + tag;
        }
        break;
      }
      case 2: {
        Json run = wb.json("POST", "/api/runs", Json{{"scriptId", "crash-base"}, {"target", "local"},
                                                     {"args", tag}},
                           &st);
        if (st == 200) {
          std::lock_guard lock(mu);
          ack.runs.insert(run.value("id", ""));
        }
        break;
      }
      case 4: {
        Json s = wb.json("POST", "/api/schedules",
                         Json{{"scriptId", "crash-base"}, {"target", "local"}, {"mode", "interval"},
                              {"every", 60}, {"enabled", false}, {"args", tag}},
                         &st);
        if (st == 200) {
          std::lock_guard lock(mu);
          ack.schedules.insert(s.value("id", ""));
        }
        break;
      }
      case 5: {
        std::string content = "echo imported " + tag + "\n";
        auto r = wb.call("POST", "/api/scripts/import?name=imp-" + tag + ".sh", content);
        if (r.ok() && r->status == 200) {
          auto j = parseJson(r->body);
          std::string id = j.ok() ? j->value("id", "") : "";
          if (id.empty() && j.ok() && j->contains("script")) id = (*j)["script"].value("id", "");
          std::lock_guard lock(mu);
          if (!id.empty()) ack.scripts[id] = content;
        }
        break;
      }
    }
  }
}

void expectRecordFilesWhole(const fs::path& data, int round) {
  for (const auto& e : fs::directory_iterator(data)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    std::string text = test::readText(e.path());
    EXPECT_FALSE(text.empty()) << "round " << round << ": " << e.path() << " is empty";
    auto j = parseJson(text);
    EXPECT_TRUE(j.ok()) << "round " << round << ": " << e.path() << " is damaged: "
                        << text.substr(0, 200);
  }
}

TEST(CrashConsistency, EveryAnsweredChangeSurvivesAKillAtARandomMoment) {
  test::TempDir tmp;
  test::Workbench wb(tmp.path());
  std::string why;
  ASSERT_TRUE(wb.start(&why)) << why;
  int st = 0;
  wb.json("POST", "/api/scripts",
          Json{{"script", {{"id", "crash-base"}, {"name", "base"}, {"file", "linux/crash_base.sh"},
                           {"os", "linux"}}},
               {"content", "echo \"run $1\"\nsleep 0.$((RANDOM % 3))\necho done\n"}},
          &st);
  ASSERT_EQ(st, 200);

  Acknowledged ack;
  std::mutex mu;
  std::mt19937 rng(std::random_device{}());
  const int n = rounds();
  for (int round = 0; round < n; ++round) {
    std::atomic<bool> stop{false};
    std::thread writer, writer2;
    if (round % 4 == 3) {
      // A workspace import of the workspace's own package: killed in the middle, the restart
      // must find the workspace before or after the swap, never a mix or nothing.
      auto pkg = wb.call("GET", "/api/workspace/export");
      ASSERT_TRUE(pkg.ok() && pkg->status == 200) << "round " << round;
      std::string body = pkg->body;
      writer = std::thread([&wb, body] { (void)wb.call("POST", "/api/workspace/import", body); });
      writer2 = std::thread([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    } else {
      writer = std::thread([&] { changeStream(wb, round, stop, ack, mu); });
      // A second writer makes the kill land inside concurrent saves as well.
      writer2 = std::thread([&] { changeStream(wb, round + 1000, stop, ack, mu); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));
    }
    wb.process()->signal(SIGKILL);
    wb.process()->wait(30s);
    stop = true;
    writer.join();
    writer2.join();
    // Scripts started by runs may outlive the program; they end on their own within a second.

    expectRecordFilesWhole(wb.dataDir(), round);
    ASSERT_TRUE(wb.start(&why)) << "round " << round << ": the restart failed: " << why;

    if (round % 4 == 3) {
      // After an import killed midway every script listed has its file: the catalog and the
      // script folder come from the same side of the import.
      for (const auto& sc : wb.json("GET", "/api/scripts")) {
        std::string id = sc.value("id", "");
        (void)wb.json("GET", "/api/scripts/" + id, Json(), &st);
        EXPECT_EQ(st, 200) << "round " << round << ": script " << id << " has no file";
      }
    }
    std::lock_guard lock(mu);
    for (const auto& [id, content] : ack.scripts) {
      Json s = wb.json("GET", "/api/scripts/" + id, Json(), &st);
      EXPECT_EQ(st, 200) << "round " << round << ": script " << id << " lost";
      EXPECT_EQ(s.value("content", ""), content) << "round " << round << ": script " << id;
    }
    Json hosts = wb.json("GET", "/api/hosts");
    std::map<std::string, std::string> seen;
    for (const auto& h : hosts) seen[h.value("id", "")] = h.value("name", "");
    for (const auto& [id, name] : ack.hosts)
      EXPECT_EQ(seen[id], name) << "round " << round << ": host " << id;
    std::set<std::string> runs;
    for (const auto& r : wb.json("GET", "/api/runs")) {
      runs.insert(r.value("id", ""));
      EXPECT_NE(r.value("status", ""), "running")
          << "round " << round << ": run " << r.value("id", "") << " still running after a restart";
    }
    // The history keeps the newest 200 runs: once it is full, runs older than its oldest entry
    // have rightly left it. Run ids grow with the moment a start began, and two starts on two
    // connections may enter the history in the other order, so a run started within a second
    // of the oldest kept one may also have left.
    auto startedAt = [](const std::string& id) {
      return std::strtoull(id.c_str() + id.find('-') + 1, nullptr, 10);
    };
    unsigned long long oldestKept = 0;
    if (runs.size() >= 200) {
      oldestKept = ~0ULL;
      for (const auto& id : runs) oldestKept = std::min(oldestKept, startedAt(id));
      oldestKept += 1'000'000'000ULL;
    }
    for (const auto& id : ack.runs) {
      if (startedAt(id) >= oldestKept) {
        EXPECT_TRUE(runs.count(id)) << "round " << round << ": run " << id;
      }
    }
    std::set<std::string> scheds;
    for (const auto& s : wb.json("GET", "/api/schedules")) scheds.insert(s.value("id", ""));
    for (const auto& id : ack.schedules)
      EXPECT_TRUE(scheds.count(id)) << "round " << round << ": schedule " << id;
    if (HasFailure()) break;
  }
  std::lock_guard lock(mu);
  // The kills must have landed amid real work, or the test proves nothing.
  EXPECT_GT(ack.scripts.size(), static_cast<size_t>(n));
  EXPECT_GT(ack.runs.size(), 0u);
  EXPECT_GT(ack.schedules.size(), 0u);
  EXPECT_GT(ack.hosts.size(), 0u);
  wb.stop(SIGTERM);
}

TEST(CrashConsistency, EveryAcknowledgedStartOfABatchIsInTheHistoryAfterAKill) {
  // Many starts at once share their writes of runs.json; a kill in the middle of the batch
  // must not lose one that was answered.
  test::TempDir tmp;
  test::Workbench wb(tmp.path());
  std::string why;
  ASSERT_TRUE(wb.start(&why)) << why;
  int st = 0;
  wb.json("POST", "/api/scripts",
          Json{{"script", {{"id", "batch-base"}, {"name", "batch"}, {"file", "linux/batch.sh"},
                           {"os", "linux"}}},
               {"content", "echo \"$1\"\n"}},
          &st);
  ASSERT_EQ(st, 200);

  constexpr int kPosts = 180;  // below the history's 200, so that no answered run may leave it
  std::atomic<int> posted{0};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> acked;
  std::vector<std::thread> clients;
  for (int c = 0; c < 24; ++c) {
    clients.emplace_back([&, c] {
      while (posted.fetch_add(1) < kPosts) {
        int status = 0;
        Json run = wb.json("POST", "/api/runs",
                           Json{{"scriptId", "batch-base"}, {"target", "local"},
                                {"group", "batch-1"}, {"origin", "batch"},
                                {"args", std::to_string(c)}},
                           &status);
        if (status != 200) break;  // killed
        std::lock_guard lock(mu);
        acked.insert(run.value("id", ""));
        cv.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return acked.size() >= kPosts / 3; }));
  }
  wb.process()->signal(SIGKILL);
  wb.process()->wait(30s);
  for (auto& t : clients) t.join();

  // The history as the killed program left it on the disk.
  auto saved = parseJson(test::readText(wb.dataDir() / "runs.json"));
  ASSERT_TRUE(saved.ok());
  std::set<std::string> inFile;
  for (const auto& r : *saved) inFile.insert(r.value("id", ""));
  std::lock_guard lock(mu);
  EXPECT_GE(acked.size(), static_cast<size_t>(kPosts / 3));
  for (const auto& id : acked) EXPECT_TRUE(inFile.count(id)) << "run " << id << " was lost";
  ASSERT_TRUE(wb.start(&why)) << why;
  std::set<std::string> listed;
  for (const auto& r : wb.json("GET", "/api/runs")) listed.insert(r.value("id", ""));
  for (const auto& id : acked) EXPECT_TRUE(listed.count(id)) << "run " << id;
  wb.stop(SIGTERM);
}

}  // namespace
}  // namespace tess
