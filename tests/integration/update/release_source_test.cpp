// The manifest and the verified download against a real static file server on loopback.
#include <gtest/gtest.h>

#include "support/api_server.h"
#include "support/http_test_server.h"
#include "support/static_file_server.h"
#include "support/temp_dir.h"
#include "update/download.h"
#include "update/manifest.h"

namespace tess {
namespace {

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Upper-cases byte by byte; the cast to unsigned char keeps std::toupper defined for bytes above
// 127, and the result lets a test show that the expected digest is matched without regard to
// letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a fresh site folder served over loopback and a separate work folder for
// downloads; a failed server start in SetUp is a fatal failure, so the test body does not run.
class ReleaseSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::StaticFileServer::start(site_.path());
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(s.value());
  }
  // The file lands at rel/latest.json under the served site, which is the address
  // fetchManifest(source()) is expected to read.
  void manifest(const std::string& text) { test::writeText(site_ / "rel/latest.json", text); }
  std::string source() const { return server_->url("/rel"); }

  test::TempDir site_;
  test::TempDir work_;
  std::unique_ptr<test::StaticFileServer> server_;
};

TEST_F(ReleaseSource, TrimsTheSourceAndResolvesARelativeFile) {
  manifest(R"({"app":"tessaline","version":"1.5.0","file":"bin/Tessaline-1.5.0","sha256":"AB",
               "notes":"n","releasedAt":"2025-02-01","extra":1})");
  // Blanks around the source and its trailing slashes are expected to be dropped, so the manifest
  // is read from source() + "/latest.json" and the relative file is joined to that same base.
  auto f = fetchManifest("  " + source() + "//  ");
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->address, source() + "/latest.json");
  EXPECT_EQ(f->manifest.url, source() + "/bin/Tessaline-1.5.0");
  // The manifest has no kind, so "exe" is the expected default; the unknown "extra" field does not
  // cause a refusal, and sha256 "AB" is passed through without being checked here.
  EXPECT_EQ(f->manifest.kind, "exe");
  EXPECT_EQ(f->manifest.notes, "n");
  EXPECT_EQ(f->manifest.releasedAt, "2025-02-01");
  EXPECT_EQ(f->manifest.sha256, "AB");
}

TEST_F(ReleaseSource, UrlWinsOverFileAndFullFileAddressesStay) {
  manifest(
      R"({"version":"1.5.0","file":"a.bin","url":"https://mirror.invalid/b.bin","kind":"setup"})");
  auto f = fetchManifest(source());
  ASSERT_TRUE(f.ok()) << f.error().message;
  // With both url and file present, url is taken as given and file is ignored.
  EXPECT_EQ(f->manifest.url, "https://mirror.invalid/b.bin");
  EXPECT_EQ(f->manifest.kind, "setup");

  manifest(R"({"version":"1.5.0","file":"http://127.0.0.1:1/x.bin","app":"quillnest"})");
  f = fetchManifest(source());
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->manifest.url, "http://127.0.0.1:1/x.bin");

  // Only a lower-case scheme marks a full address; anything else is relative to the source.
  manifest(R"({"version":"1.5.0","file":"HTTP://x/y"})");
  f = fetchManifest(source());
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->manifest.url, source() + "/HTTP://x/y");
}

// Each case rewrites latest.json and expects a refusal; app matching is case-sensitive, a version
// with "/", "\\" or ".." is refused, and a numeric version counts as a parse failure, not as a
// missing field.
TEST_F(ReleaseSource, RefusedManifests) {
  struct Case {
    const char* body;
    std::string want;  // the whole message, or its beginning when it ends in "…"
  } cases[] = {
      {R"({"file":"a"})", "清单缺少 version 字段"},
      {R"({"version":"","file":"a"})", "清单缺少 version 字段"},
      {R"({"version":"1.5","app":"other","file":"a"})", "清单 app 标识不匹配：other"},
      {R"({"version":"1.5","app":"Tessaline","file":"a"})", "清单 app 标识不匹配：Tessaline"},
      {R"({"version":"1.5"})", "清单缺少 file / url 字段"},
      {R"({"version":"../../escape","file":"a"})", "清单 version 字段不合法：\"../../escape\"…"},
      {R"({"version":"1.5/x","file":"a"})", "清单 version 字段不合法：…"},
      {R"({"version":"1.5\\x","file":"a"})", "清单 version 字段不合法：…"},
      {R"({"version":"1.5","file":"a")", "latest.json 解析失败：…"},
      {R"(["1.5"])", "latest.json 解析失败：…"},
      {R"({"version":1.5,"file":"a"})", "latest.json 解析失败：…"},
  };
  for (const auto& c : cases) {
    manifest(c.body);
    auto f = fetchManifest(source());
    ASSERT_FALSE(f.ok()) << c.body;
    const std::string& msg = f.error().message;
    const std::string ell = "…";
    // A want that ends in the ellipsis is checked as a prefix. "…" is three bytes in UTF-8, so
    // stripping ell.size() bytes from "清单 version 字段不合法：…" leaves the prefix, and rfind(prefix, 0)
    // returns 0 only when msg starts with it. The size check makes a bare "…" compare exactly.
    if (c.want.size() > ell.size() &&
        c.want.compare(c.want.size() - ell.size(), ell.size(), ell) == 0)
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - ell.size()), 0), 0u)
          << c.body << ": " << msg;
    else
      EXPECT_EQ(msg, c.want) << c.body;
  }
}

TEST_F(ReleaseSource, UnreachableAndMissingManifests) {
  // The source here ends in a slash, yet the 404 message must name the address with a single slash
  // before latest.json.
  auto f = fetchManifest(server_->url("/nothing/"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "升级源返回 404（" + server_->url("/nothing/latest.json") + "）");

  test::RefusingPort closed;
  // Nothing answers on this port, so the request fails at connect time; only the prefix is checked
  // because the system's error text varies.
  f = fetchManifest("http://127.0.0.1:" + std::to_string(closed.port()));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message.rfind("升级源不可达：", 0), 0u) << f.error().message;
}

TEST_F(ReleaseSource, DigestLetterCaseAndBlanksDoNotMatter) {
  test::writeText(site_ / "rel/abc.bin", "abc");
  auto dest = work_ / "upgrade/Tessaline-1.5.0";
  // The digest has surrounding blanks, a newline and upper-case letters, and must still match.
  // Afterwards the only file under work_ is the destination, so no temporary file is left behind.
  Status st = downloadRelease(source() + "/abc.bin", dest, "  " + upper(kAbcDigest) + "\n");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(test::readText(dest), "abc");
  EXPECT_EQ(test::filesBelow(work_.path()), std::set<std::string>{"upgrade/Tessaline-1.5.0"});
}

TEST_F(ReleaseSource, UncheckedOrFailedDownloadsLeaveNothing) {
  test::writeText(site_ / "rel/abc.bin", "abc");
  // Sixty-four zeros form a digest of the right length that matches nothing.
  std::string wrong(64, '0');
  struct Case {
    std::string url, digest, want;
  } cases[] = {
      {source() + "/abc.bin", "", "SHA256 校验失败，包可能损坏或被篡改"},
      {source() + "/abc.bin", "   ", "SHA256 校验失败，包可能损坏或被篡改"},
      {source() + "/abc.bin", wrong, "SHA256 校验失败，包可能损坏或被篡改"},
      {source() + "/abc.bin", std::string(kAbcDigest) + "00",
       "SHA256 校验失败，包可能损坏或被篡改"},
      {source() + "/missing.bin", kAbcDigest, "下载返回 404"},
  };
  // Every case reuses the same destination and checks that no file at all exists under work_. An
  // empty or blank digest fails exactly like a wrong one, so no download is kept without a digest
  // to compare. A correct digest with "00" appended is also refused.
  for (const auto& c : cases) {
    Status st = downloadRelease(c.url, work_ / "upgrade/Tessaline-1.5.0", c.digest);
    ASSERT_FALSE(st.ok()) << c.url << " " << c.digest;
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_TRUE(test::filesBelow(work_.path()).empty()) << c.url << " " << c.digest;
  }

  test::RefusingPort closed;
  Status st = downloadRelease("http://127.0.0.1:" + std::to_string(closed.port()) + "/x",
                              work_ / "upgrade/x", kAbcDigest);
  ASSERT_FALSE(st.ok());
  // A connection refused during download reports the "下载失败：" prefix, not the 404 form.
  EXPECT_EQ(st.error().message.rfind("下载失败：", 0), 0u) << st.error().message;
  EXPECT_TRUE(test::filesBelow(work_.path()).empty());
}

TEST_F(ReleaseSource, ConnectionLostMidBodyLeavesNoPartFile) {
  // The body had begun, so the ".part" file existed when the connection broke.
  Status st = downloadRelease(server_->url("/__broken"), work_ / "upgrade/x", kAbcDigest);
  // A broken body is reported with the same prefix as an unreachable host.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("下载失败：", 0), 0u) << st.error().message;
  EXPECT_TRUE(test::filesBelow(work_.path()).empty());
}

}  // namespace
}  // namespace tess
