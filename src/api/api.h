#pragma once

#include <functional>
#include <memory>

#include "core/task_group.h"
#include "core/time.h"
#include "http/router.h"
#include "update/self_update.h"

namespace tess {

/// How many followers a run must have before a new one whose client takes gzip gets the run's
/// output compressed. Compressing a block once costs about as much as sending it plainly to a
/// few followers, and spares most of the sending for every further one; below this the
/// followers' bytes go out as they are.
inline constexpr int kGzipFromFollowers = 8;

class Store;
class Runner;
class CloudManager;
class RecordEvents;

/// The HTTP API: holds the objects every handler works on and builds the router. Handlers
/// live in their own files (scripts_api.cpp, hosts_api.cpp, ...), are declared in
/// api/handlers.h and bound to their routes by the one route table (api/route_table.cpp),
/// which `Routes` follows in order.
class API {
 public:
  /// An API over `store`; the runner, the cloud manager and the exit operation are set later.
  explicit API(Store& store);

  Store& store;
  /// The record changes that GET /api/events streams to the page; fed by the store.
  std::shared_ptr<RecordEvents> events;
  /// The run engine; null until the shell builds it.
  Runner* runner = nullptr;
  /// The cloud backup manager; null until the shell builds it.
  CloudManager* cloud = nullptr;
  /// Closes the HTTP server and lets the process end (self-update); empty until the shell sets it.
  std::function<void()> exit;
  /// The self-update's restart settings and its one-apply-at-a-time guard (before
  /// `background`, whose end waits for an apply still running).
  UpdateState update;
  /// Work handlers leave running after their answer (the probe after a host save); the API's
  /// end waits for it.
  TaskGroup background;
  /// The clock of schedule times (saves, ticks, run-now); empty means Time::now.
  std::function<Time()> clock;

  /// The current time by `clock`.
  Time Now() const { return clock ? clock() : Time::now(); }

  /// The router the HTTP server uses as its only handler: the cross-site refusal, then the
  /// route table. The router refers to this API, which must outlive it.
  http::Router Routes();
};

}  // namespace tess
