/*
 * Drives the built program as a child process for end-to-end tests. start launches it on a fixed
 * loopback port with its data under home and polls /api/meta until it answers. call and json send
 * single requests to it, and stop signals and reaps it. waitRunEnd polls a run record, and
 * peakRssKiB reads a process's memory high-water mark.
 */
#include "support/workbench.h"

#include <signal.h>

#include <fstream>
#include <thread>

namespace tess::test {

using namespace std::chrono_literals;

Workbench::Workbench(std::filesystem::path home)
    : home_(std::move(home)), port_(freeLoopbackPort()) {}

bool Workbench::start(std::string* why, std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port_),
                                   "-data", dataDir().string(),
                                   "-open=false", "-no-tray"};
  app_ = std::make_unique<AppProcess>(args, home_);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = httpRequest(port_, "GET", "/api/meta");
    if (r.ok() && r->status == 200) return true;
    // A zero wait only checks whether the process already exited; polling then stops early and its
    // stderr is reported.
    if (app_->wait(0ms)) break;  // it ended
    std::this_thread::sleep_for(50ms);
  }
  if (why) *why = app_->err();
  return false;
}

void Workbench::stop(int sig) {
  if (!app_) return;
  app_->signal(sig);
  app_->wait(30s);
  app_.reset();
}

Result<HttpReply> Workbench::call(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  const std::map<std::string, std::string>& headers) {
  return httpRequest(port_, method, target, headers, body);
}

Json Workbench::json(const std::string& method, const std::string& target, const Json& body,
                     int* status) {
  std::string text = body.is_null() ? std::string() : dumpJson(body);
  auto r = call(method, target, text, {{"Content-Type", "application/json"}});
  // Status 0 marks a request that got no reply at all.
  if (status) *status = r.ok() ? r->status : 0;
  if (!r.ok()) return Json();
  auto j = parseJson(r->body);
  return j.ok() ? *j : Json();
}

Json waitRunEnd(Workbench& wb, const std::string& id, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Json run = wb.json("GET", "/api/runs/" + id);
    // The status field must be present, so an error object without one keeps the wait going.
    if (run.is_object() && run.value("status", "") != "running" && run.contains("status"))
      return run;
    std::this_thread::sleep_for(50ms);
  }
  return Json();
}

long peakRssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace tess::test
