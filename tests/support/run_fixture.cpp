/*
 * Builds a store over a temporary library tree whose catalog lists one Linux script with two
 * files, and offers helpers that insert scripts, hosts and services through the store and that
 * wait for and read runs. Initialisation follows declaration order: fx_, then tree_, then seed_
 * reading tree_, then store_ opened over seed_. The insert helpers use ASSERT_TRUE, which returns
 * only from the helper itself.
 */
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tess::test {
namespace {

// The catalog lists both files for the one script, and main.sh sources ./kit/helper.sh by a path
// relative to the scripts directory.
constexpr char kSeedCatalog[] = R"({
  "scripts": [
    {"id": "seed-kit", "name": "Seed kit", "file": "kit/main.sh", "os": "linux",
     "files": ["kit/main.sh", "kit/helper.sh"]}
  ],
  "docs": []
})";

}  // namespace

RunFixture::RunFixture()
    : tree_({{"catalog.json", kSeedCatalog},
             {"scripts/kit/main.sh", "#!/bin/bash\n. ./kit/helper.sh\n"},
             {"scripts/kit/helper.sh", "echo helper\n"}}),
      seed_(tree_.tree()) {
  store_ = fx_.mustOpen(&seed_);
  // Throwing keeps a fixture with a null store_ from existing, since store() dereferences it
  // unchecked.
  if (!store_) throw std::runtime_error("the test store did not open");
}

RunFixture::~RunFixture() = default;

void RunFixture::addScript(const std::string& id, const std::string& file, const std::string& os,
                           const std::string& content, const std::vector<std::string>& services) {
  Script s;
  s.id = id;
  s.name = "Script " + id;
  s.file = file;
  s.os = os;
  s.services = services;
  s.custom = true;
  Status st = store_->UpsertScript(content, s);
  // A fatal failure here returns only from addScript; the calling test goes on unless it checks
  // for fatal failures.
  ASSERT_TRUE(st.ok()) << st.error().message;
}

void RunFixture::addHost(const std::string& id, const std::string& name, const std::string& os,
                         const std::string& transport) {
  Host h;
  h.id = id;
  h.name = name;
  // Every host points at loopback with the account nobody.
  h.addr = "127.0.0.1";
  h.user = "nobody";
  h.os = os;
  h.transport = transport;
  Status st = store_->UpsertHost(h);
  ASSERT_TRUE(st.ok()) << st.error().message;
}

void RunFixture::addService(const std::string& id, const std::string& name,
                            const std::string& protocol, const std::string& host, int64_t port,
                            const std::string& path) {
  Service s;
  s.id = id;
  s.name = name;
  s.protocol = protocol;
  s.host = host;
  s.port = port;
  s.path = path;
  Status st = store_->UpsertService(s);
  ASSERT_TRUE(st.ok()) << st.error().message;
}

// A second store over the same data directory and seed library; store_ stays open alongside it.
std::unique_ptr<Store> RunFixture::reopen() const { return fx_.mustOpen(&seed_); }

RunRequest runRequest(const std::string& scriptId, const std::string& target,
                      const std::string& args) {
  RunRequest r;
  r.scriptId = scriptId;
  r.target = target;
  r.args = args;
  return r;
}

Run waitRun(Runner& runner, const std::string& id, std::chrono::milliseconds limit) {
  auto l = runner.Live(id);
  // Live answers null for an id that is not a live run.
  if (!l) {
    ADD_FAILURE() << "no live run " << id;
    return {};
  }
  // On timeout the failure is recorded but the snapshot is still read, so the record may show a
  // run not yet ended.
  if (!l->done().waitUntil(std::chrono::steady_clock::now() + limit))
    ADD_FAILURE() << "run " << id << " did not end in time";
  return runner.Store().RunSnapshot(l->run());
}

std::vector<std::string> runLines(Runner& runner, const std::string& id) {
  auto l = runner.Live(id);
  if (!l) return {};
  // The lines come from the replay part of a fresh subscription.
  return l->subscribe().replay.lines();
}

std::vector<std::string> logLines(Store& store, const std::string& id) {
  std::vector<std::string> out;
  auto log = store.RunLog(id);
  if (!log.ok()) {
    ADD_FAILURE() << "log of " << id << ": " << log.error().message;
    return out;
  }
  std::string_view text = *log;
  // Traces: "a\nb\n" gives a, b; "a\nb" gives a, b; "\n\n" gives two empty lines; an empty log
  // gives none.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace tess::test
