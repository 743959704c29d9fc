#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/app_process.h"
#include "support/http_call.h"

namespace tess::test {

/// The built executable on a free loopback port over `home`/data, its per-user key below
/// `home`/config; restartable over the same folders.
class Workbench {
 public:
  explicit Workbench(std::filesystem::path home);

  /// Starts the program and waits until GET /api/meta answers; false (with its stderr in
  /// `why`) when it did not within `limit`.
  bool start(std::string* why = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// The running process, or null.
  AppProcess* process() { return app_.get(); }
  /// Ends the program with `sig` and waits for it.
  void stop(int sig);

  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path dataDir() const { return home_ / "data"; }

  /// One request on a fresh connection.
  Result<HttpReply> call(const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {});
  /// A JSON request; the parsed answer (null when it is not JSON) and its status in `status`.
  Json json(const std::string& method, const std::string& target, const Json& body = Json(),
            int* status = nullptr);

 private:
  std::filesystem::path home_;
  int port_;
  std::unique_ptr<AppProcess> app_;
};

/// Waits until the run `id` is no longer "running"; its record (null after `limit`).
Json waitRunEnd(Workbench& wb, const std::string& id,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Peak resident memory of process `pid` in KiB (VmHWM), 0 when unknown.
long peakRssKiB(int pid);

}  // namespace tess::test
