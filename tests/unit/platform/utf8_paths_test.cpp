// Paths with Chinese names, made from the program's UTF-8 text: a folder and a file created,
// written, listed and read back under the same names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf8_paths.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// A private folder below the system's temporary folder, removed at the end.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() /
           (std::string("tess-utf8-") + info->name() + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Utf8Paths, ChineseFolderAndFileRoundTrip) {
  ScratchDir scratch;
  const std::string folder = "数据";
  const std::string file = "巡检脚本.bat";
  const fs::path dir = scratch.path / pathFromUtf8(folder);
  ASSERT_TRUE(fs::create_directory(dir));
  EXPECT_EQ(utf8FromPath(dir.filename()), folder);

  std::FILE* f = openFile(dir / pathFromUtf8(file), "wb");
  ASSERT_NE(f, nullptr);
  const std::string content = "echo 你好\r\n";
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(std::fclose(f), 0);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(utf8FromPath(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{file});

  f = openFile(pathFromUtf8(utf8FromPath(dir) + "/" + file), "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), content);
}

TEST(Utf8Paths, MissingFileSetsErrno) {
  ScratchDir scratch;
  errno = 0;
  EXPECT_EQ(openFile(scratch.path / pathFromUtf8("不存在.txt"), "rb"), nullptr);
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace tess
