#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/result.h"
#include "support/temp_dir.h"

namespace tess::test {

/// Real Redis servers and Sentinels (Debian's redis-tools binary) on 127.0.0.1 and free
/// ports, all with one password, each a child of the test; every one still running is stopped
/// when the group goes away.
class RedisGroup {
 public:
  /// A group whose processes use `password` for clients, replication and Sentinels.
  explicit RedisGroup(std::string password);
  ~RedisGroup();
  RedisGroup(const RedisGroup&) = delete;
  RedisGroup& operator=(const RedisGroup&) = delete;

  /// True when the Redis binary is installed (scripts/setup.sh installs it).
  static bool available();
  /// Starts a server, a replica of the server on `replicaOf` unless that is 0; its port.
  Result<int> startServer(int replicaOf = 0);
  /// Starts a Sentinel watching the master on `masterPort` as "mymaster"; its port.
  Result<int> startSentinel(int masterPort, int quorum);
  /// Stops the process on `port` (if it still runs) and waits for it.
  void stop(int port);
  /// Starts the server on `port` again with its (possibly rewritten) configuration.
  Status restart(int port);
  /// The configuration file of the process on `port`.
  std::string configFile(int port) const;
  /// redis-cli against 127.0.0.1:`port` with the group's password; its output.
  std::string cli(int port, const std::string& args) const;
  /// Repeats `cli(port, args)` until `pred` accepts the output or `limit` has passed.
  bool waitFor(int port, const std::string& args,
               const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  Result<int> spawn(int port, bool sentinel);

  TempDir dir_;
  std::string password_;
  std::map<int, pid_t> pids_;
  std::map<int, bool> sentinel_;
};

}  // namespace tess::test
