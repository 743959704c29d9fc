// A small program over the Windows platform layer, linked by the cross-compile check. Run on
// Windows (or under wine) it exercises the calls the workbench makes and exits with status 0
// when each works: executable path, data protection round trip, a child process through the
// job with its output, and the look-up of cmd on the search path.
#include <cstdio>
#include <string>

#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "platform/process.h"

int wmain() {
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
  };

  auto exe = tess::exePath();
  check(exe.ok(), "exePath " + (exe.ok() ? exe->string() : exe.error().message));

  auto protector = tess::newDataProtector();
  auto sealed = protector->protectSecret("s3cret 密码");
  bool roundTrip = sealed.ok() && tess::isProtectedSecret(*sealed) &&
                   protector->unprotectSecret(*sealed).ok() &&
                   *protector->unprotectSecret(*sealed) == "s3cret 密码";
  check(roundTrip, "data protection round trip");

  auto cmd = tess::lookPath("cmd");
  check(cmd.ok(), "lookPath cmd " + (cmd.ok() ? *cmd : cmd.error().message));
  if (cmd.ok()) {
    tess::ProcessSpec spec{
        *cmd, {"/d", "/c", "echo probe %PROBE_VALUE%"}, {}, tess::currentEnvironment()};
    spec.env.push_back("probe_value=42");
    auto child = tess::ChildProcess::start(spec);
    check(child.ok(), "start " + (child.ok() ? std::string("cmd") : child.error().message));
    if (child.ok()) {
      std::string out;
      char buf[256];
      for (;;) {
        auto n = (*child)->read(tess::OutStream::Out, buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        out.append(buf, *n);
      }
      auto end = (*child)->wait();
      check(end.ok() && end->exited && end->code == 0, "child exit status");
      check(out.find("probe 42") != std::string::npos, "child output and environment: " + out);
    }
  }
  return failures == 0 ? 0 : 1;
}
