#include "api/json_reply.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tess {
namespace {

// An operation's error is answered by its kind, whatever its message: the kinds that name the
// caller's request get their status, every other kind the operation's own.
TEST(HttpStatus, ByKindOnly) {
  struct Case {
    ErrorKind kind;
    int otherwise;
    int status;
  } cases[] = {
      {ErrorKind::NotFound, 500, 404}, {ErrorKind::Exists, 500, 409},
      {ErrorKind::BadInput, 500, 400}, {ErrorKind::TooLarge, 502, 400},
      {ErrorKind::Other, 500, 500},    {ErrorKind::Other, 502, 502},
      {ErrorKind::Denied, 500, 500},   {ErrorKind::Timeout, 502, 502},
      {ErrorKind::Tls, 502, 502},      {ErrorKind::Canceled, 500, 500},
  };
  for (const Case& c : cases) {
    // The message reads like another kind's on purpose: only the kind counts.
    EXPECT_EQ(httpStatus(Error("body too large: not found", c.kind), c.otherwise), c.status)
        << static_cast<int>(c.kind);
  }
  EXPECT_EQ(httpStatus(Error("定时任务不存在")), 500);
  EXPECT_EQ(httpStatus(Error("open x: No such file or directory", ENOENT)), 404);
}

}  // namespace
}  // namespace tess
