#pragma once

#include <chrono>
#include <cstdint>
#include <string>


namespace tess {

/// How long one service probe may take: the whole HTTP exchange, or the connect.
inline constexpr std::chrono::milliseconds kServiceProbeLimit{6'000};

/// What one reachability check of a service found.
struct ServiceProbe {
  bool ok = false;
  std::string detail;  ///< "HTTP 200", "连接成功", or the failure's text
  int64_t ms = 0;      ///< whole milliseconds the check took
};

/// Where a service is reached, as the probe needs it.
struct ServiceTarget {
  std::string protocol;  ///< "http", "https", "udp", or any other name for a TCP service
  std::string host;
  int64_t port = 0;
  std::string url;  ///< for http and https: the address fetched
};

/// Checks once whether `svc` answers: http and https with one GET of its address (no redirect
/// followed, proxies from the environment, a status below 500 counts as reachable), every other
/// protocol with a TCP connect, or a UDP socket bound to the peer for "udp" (no datagram is
/// sent). A port of 0 on a non-HTTP service is not probed. Failures are part of the outcome.
ServiceProbe probeServiceReach(const ServiceTarget& svc,
                               std::chrono::milliseconds limit = kServiceProbeLimit);

}  // namespace tess
