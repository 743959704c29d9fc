#pragma once

namespace tess::test {

/// Makes the running test look host names up only on this machine. The first call, in the
/// test program, runs the current test again in a child process with a mount namespace of
/// its own where /etc/resolv.conf names only 127.0.0.1 (where no name server listens) and
/// /etc/nsswitch.conf consults only /etc/hosts and that server, so any name but localhost
/// fails to resolve at once and no query leaves the machine. It returns false there, after
/// the child has finished and its verdict has been recorded; in the child it returns true.
///
///   TEST(Client, UnknownNameFails) {
///     if (!test::underLoopbackResolver()) return;
///     ... look up "name.invalid" ...
///   }
bool underLoopbackResolver();

}  // namespace tess::test
