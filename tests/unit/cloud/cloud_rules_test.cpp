// Backup names and the settings rules that need no server.
#include <gtest/gtest.h>

#include "cloud/cloud_mgr.h"
#include "cloud/cloud_settings.h"
#include "support/scoped_tz.h"

namespace tess {
namespace {

// In Asia/Shanghai (UTC+8), 15:59:59 UTC is 23:59:59 local time. The name uses the local date and
// time and cuts nanoseconds to milliseconds, so 123456789 ns gives ".123". The second case crosses
// into the next year at local midnight, with zero milliseconds written as ".000".
TEST(BackupName, IsTheLocalTimeWithMilliseconds) {
  test::ScopedTZ tz("Asia/Shanghai");
  const int64_t at = test::utcSeconds(2025, 1, 31, 15, 59, 59) * 1'000'000'000LL + 123'456'789;
  EXPECT_EQ(backupName(Time::fromUnixNano(at)), "tessaline-20250131-235959.123.zip");
  EXPECT_EQ(backupName(Time::fromUnixSeconds(test::utcSeconds(2024, 12, 31, 16, 0, 0))),
            "tessaline-20250101-000000.000.zip");
  EXPECT_TRUE(validBackupName(backupName(Time::now())));
}

// Only the exact lowercase "tessaline-" prefix and ".zip" suffix pass, and nothing is required
// between them. A slash or ".." anywhere is refused, so a name cannot point outside the backup
// folder.
TEST(BackupName, ValidNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"tessaline-20250131-235959.123.zip", true},
      {"tessaline-.zip", true},
      {"", false},
      {"tessaline-1/x.zip", false},
      {"../tessaline-1.zip", false},
      {"tessaline-..zip", false},
      {"tessaline-1.zip.bak", false},
      {"Tessaline-1.zip", false},
      {"tessaline-1.ZIP", false},
      {"x-tessaline-1.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBackupName(c.name), c.valid) << c.name;
}

// The URL and user are trimmed of blanks. In the folder, backslashes become slashes and slashes at
// the ends are stripped. The password is kept exactly as sent. keep is clamped: anything below 1
// becomes 10, and anything above 100 becomes 100.
TEST(CloudSettings, CleansWhatTheOperatorSent) {
  CloudBackup in;
  in.url = " \thttps://dav.test/remote.php/dav/files/ops/ \n";
  in.dir = "\\\\backup\\ws\\\\";
  in.user = "  ops ";
  in.password = "  kept as sent ";
  in.keep = 0;
  Result<CloudBackup> out = cleanCloudSettings(in);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->url, "https://dav.test/remote.php/dav/files/ops/");
  EXPECT_EQ(out->dir, "backup/ws");
  EXPECT_EQ(out->user, "ops");
  EXPECT_EQ(out->password, "  kept as sent ");
  EXPECT_EQ(out->keep, 10);
  for (auto [keep, want] :
       {std::pair<int64_t, int64_t>{-1, 10}, {1, 1}, {100, 100}, {101, 100}, {500, 100}}) {
    in.keep = keep;
    EXPECT_EQ(cleanCloudSettings(in)->keep, want) << keep;
  }
}

// Only http and https with a non-empty host pass, whatever the scheme's case. User info, IPv6
// literals, ports, and non-ASCII letters or blanks in the path are accepted as written.
TEST(CloudSettings, Addresses) {
  for (const char* ok : {"http://h", "https://h:8443/dav", "HTTPS://h/", "http://u:p@h/x",
                         "http://[::1]:1/", "https://盘.test/我的 备份"})
    EXPECT_TRUE(validCloudURL(ok)) << ok;
  for (const char* bad : {"h/dav", "ftp://h/", "file:///etc", "https:///x", "http://",
                          "http://:80/", "http://u@/x", "webdav://h/", "http:h"})
    EXPECT_FALSE(validCloudURL(bad)) << bad;
}

}  // namespace
}  // namespace tess
