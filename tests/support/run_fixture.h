#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exec/runner.h"
#include "store/seed.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_tree.h"

namespace tess::test {

/// A data directory over a small built-in library, for runner tests. The library holds one
/// Linux script "seed-kit" (kit/main.sh) with the companion file kit/helper.sh.
class RunFixture {
 public:
  RunFixture();
  ~RunFixture();

  Store& store() { return *store_; }
  /// The data directory.
  std::filesystem::path dataDir() const { return fx_.dataDir(); }

  /// Adds an operator's script with its content (below scripts/).
  void addScript(const std::string& id, const std::string& file, const std::string& os,
                 const std::string& content, const std::vector<std::string>& services = {});
  /// Adds a host.
  void addHost(const std::string& id, const std::string& name, const std::string& os,
               const std::string& transport = "");
  /// Adds a service.
  void addService(const std::string& id, const std::string& name, const std::string& protocol,
                  const std::string& host, int64_t port, const std::string& path = "");

  /// Opens the same data directory again as a second store (a program restart).
  std::unique_ptr<Store> reopen() const;

 private:
  StoreFixture fx_;
  TestTree tree_;
  SeedLibrary seed_;
  std::unique_ptr<Store> store_;
};

/// A request for `scriptId` on `target`.
RunRequest runRequest(const std::string& scriptId, const std::string& target = "local",
                      const std::string& args = "");

/// Waits until the run has ended (failing the test after `limit`) and answers its record.
Run waitRun(Runner& runner, const std::string& id,
            std::chrono::milliseconds limit = std::chrono::seconds(30));

/// The lines a run holds in memory.
std::vector<std::string> runLines(Runner& runner, const std::string& id);

/// The lines of a run's log file (the file's text cut at line feeds, without the empty piece
/// after the last one).
std::vector<std::string> logLines(Store& store, const std::string& id);

}  // namespace tess::test
