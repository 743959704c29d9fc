#pragma once

#include <string>

namespace tess::test {

/// What the OS probe should report for this machine: the os-release pretty name without its
/// quotes, else the kernel name and release. Read here without the probe's command.
std::string localOSText();

/// The output of `uname -a` on this machine, without the line end.
std::string localUnameA();

/// A loopback port that nothing listens on (bound, closed, not yet reused).
int closedLoopbackPort();

}  // namespace tess::test
