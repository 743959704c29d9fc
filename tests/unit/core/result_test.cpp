#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tess {
namespace {

// The system's numbers give their kind where the error is made, and the kind and the number
// travel with the error through every prefix put before its message.
TEST(ErrorKinds, FromTheSystemsNumberAndKeptByWrap) {
  struct Case {
    int errnum;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::NotFound},        {EEXIST, ErrorKind::Exists},
      {EACCES, ErrorKind::Denied},          {EPERM, ErrorKind::Denied},
      {ETIMEDOUT, ErrorKind::Timeout},      {ECANCELED, ErrorKind::Canceled},
      {ECONNREFUSED, ErrorKind::Refused},   {EHOSTUNREACH, ErrorKind::Unreachable},
      {ENETUNREACH, ErrorKind::Unreachable}, {EADDRNOTAVAIL, ErrorKind::Unreachable},
      {ECONNRESET, ErrorKind::Reset},       {EPIPE, ErrorKind::Reset},
      {EIO, ErrorKind::Other},              {0, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    Error e("open x: failed", c.errnum);
    EXPECT_EQ(e.kind, c.kind) << c.errnum;
    EXPECT_EQ(e.code, c.errnum);
    Error wrapped = e.wrap("load hosts: ");
    EXPECT_EQ(wrapped.message, "load hosts: open x: failed");
    EXPECT_EQ(wrapped.kind, c.kind) << c.errnum;
    EXPECT_EQ(wrapped.code, c.errnum);
  }
  Error decided("定时任务不存在", ErrorKind::NotFound);
  EXPECT_TRUE(decided.is(ErrorKind::NotFound));
  EXPECT_EQ(decided.code, 0);
  EXPECT_TRUE(Error("plain").is(ErrorKind::Other));
  Status st = Error("taken", ErrorKind::Exists, 183);
  EXPECT_TRUE(st.error().is(ErrorKind::Exists));
  EXPECT_EQ(st.error().code, 183);
}

}  // namespace
}  // namespace tess
