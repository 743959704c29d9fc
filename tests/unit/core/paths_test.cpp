/*
 * Checks the path helpers: cleanRel turns any path with either separator, a drive letter or a
 * share into a relative path inside the folder, and into empty text when it holds control bytes;
 * baseName takes the last name after either separator; isPlainSegment accepts one name only;
 * isUsableId refuses only ".", ".." and control bytes.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(CleanRel, ConfinesHostilePaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"linux/a.sh", "linux/a.sh"},
      {"linux\\a.sh", "linux/a.sh"},
      {"a//b/./c.sh", "a/b/c.sh"},
      {"./a.sh", "a.sh"},
      {"../../etc/x.sh", "x.sh"},
      {"C:/temp/y.ps1", "y.ps1"},
      {"c:\\temp\\y.ps1", "y.ps1"},
      {"C:y.ps1", "y.ps1"},
      {"/etc/passwd", "passwd"},
      {"\\etc\\passwd", "passwd"},
      {"\\\\server\\share\\z.sh", "z.sh"},
      {"//server/share/z.sh", "z.sh"},
      {"a\\..\\..\\b", "b"},
      {"a/../..", ""},
      {"..", ""},
      {"../", ""},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"dir/", "dir"},
      {"a..b.sh", "a..b.sh"},
      {"linux/..hidden", "..hidden"},
  };
  // A ".." removes the name before it and is dropped when none is left, so "a/../.." and ".." both
  // give empty text.
  for (const auto& c : cases) EXPECT_EQ(cleanRel(c.in), c.out) << c.in;
  // The file system would cut these names short, so they confine to nothing at all.
  for (std::string_view bad : {std::string_view("tool.exe\0.sh", 12), std::string_view("a/b\n.sh"),
                               std::string_view("x\x7f.sh"), std::string_view("../\x01")})
    EXPECT_EQ(cleanRel(bad), "") << bad;
}

TEST(CleanRel, ResultNeverLeavesTheFolder) {
  const char* hostile[] = {"../x", "..\\x", "a/../../x", "/abs/../x", "C:..\\x", "x/..", "...", "a/.../b"};
  for (const char* in : hostile) {
    std::string out = cleanRel(in);
    // A leading slash would make the result absolute.
    EXPECT_NE(out.rfind("/", 0), 0u) << in;
    // Walks the parts between slashes, a trailing empty one included: j is set to each part's end
    // and i = j + 1 steps past the slash until i passes out.size().
    for (size_t i = 0, j; i <= out.size(); i = j + 1) {
      j = out.find('/', i);
      if (j == std::string::npos) j = out.size();
      EXPECT_NE(out.substr(i, j - i), "..") << in;
    }
  }
}

TEST(BaseName, BothSeparators) {
  EXPECT_EQ(baseName("a/b\\c.md"), "c.md");
  EXPECT_EQ(baseName("c.md"), "c.md");
  EXPECT_EQ(baseName("dir/"), "dir");
  EXPECT_EQ(baseName("C:\\x.md"), "x.md");
  EXPECT_EQ(baseName("/"), "");
  EXPECT_EQ(baseName(""), "");
}

TEST(PlainSegment, OnlySingleNames) {
  for (const char* ok : {"sc-1738339199123456700", "redis_ha", "a.b", "notes..v2.md", "..x", "x.."})
    EXPECT_TRUE(isPlainSegment(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/", "a\tb", "a\x7f"})
    EXPECT_FALSE(isPlainSegment(bad)) << bad;
  EXPECT_FALSE(isPlainSegment(std::string("a\0b", 3)));
}

TEST(UsableId, RefusesWhatTheRouterOrTheDiskWouldChange) {
  // Slashes and ".." inside a longer id are allowed here; only an id that is "." or ".." as a
  // whole, or holds control bytes, is refused.
  for (const char* ok : {"sc-1", "a/b", "../../evil", "...", "a..b"})
    EXPECT_TRUE(isUsableId(ok)) << ok;
  for (const char* bad : {".", "..", "a\nb", "\x1b"}) EXPECT_FALSE(isUsableId(bad)) << bad;
  EXPECT_FALSE(isUsableId(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tess
