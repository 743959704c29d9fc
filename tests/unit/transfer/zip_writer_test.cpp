// The streaming ZIP writer: entries cut into blocks and compressed on several threads must
// join into archives that Info-ZIP, bsdtar and libzip read back byte for byte, with the
// fixed header fields (Deflate, no time, descriptors) and a sink failure ending the writer.
#include "transfer/zip_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "support/temp_dir.h"
#include "support/zip_files.h"
#include "transfer/zip_reader.h"

namespace tess {
namespace {

uint16_t le16(const std::string& s, size_t p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[p]) |
                               (static_cast<unsigned char>(s[p + 1]) << 8));
}

// Text with long repeats and random stretches, so that blocks both match across their
// boundaries and hold incompressible parts.
std::string mixedBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 3000 && out.size() < n; ++i) out += static_cast<char>(rng());
    } else {
      out += "2025/01/31 23:59:59 line " + std::to_string(rng() % 50) + " of a run log\n";
    }
  }
  return out;
}

TEST(ZipWriter, BlocksFromSeveralThreadsJoinIntoOneStream) {
  test::TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"empty.txt", ""},
      {"one-block.txt", mixedBytes(65536, 1)},  // exactly one block
      {"many/blocks.log", mixedBytes(5 * 65536 + 123, 2)},
      {"中文/名字.txt", "utf-8 name\n"},
  };
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::string zip;
    ZipWriter zw(
        [&](std::string_view b) {
          zip.append(b);
          return Status{};
        },
        {6, threads, 65536});
    for (const auto& [name, bytes] : entries) ASSERT_TRUE(zw.add(name, bytes).ok());
    test::writeText(tmp / "big.bin", mixedBytes(3 * 65536 + 7, 3));
    ASSERT_TRUE(zw.addFile("from/disk.bin", tmp / "big.bin").ok());
    ASSERT_TRUE(zw.close().ok());

    std::map<std::string, std::string> back = test::unzipAll(zip);
    for (const auto& [name, bytes] : entries) EXPECT_EQ(back[name], bytes) << name;
    EXPECT_EQ(back["from/disk.bin"], test::readText(tmp / "big.bin"));

    test::writeText(tmp / "t.zip", zip);
    auto [rc, out] = test::runShell("unzip -t " + (tmp / "t.zip").string());
    EXPECT_EQ(rc, 0) << out;
    auto [trc, tout] = test::runShell("bsdtar -xOf " + (tmp / "t.zip").string() +
                                      " many/blocks.log > " + (tmp / "bsdtar.out").string());
    EXPECT_EQ(trc, 0) << tout;
    EXPECT_EQ(test::readText(tmp / "bsdtar.out"), entries[2].second);

    // Every central header: Deflate, descriptor flag, no time or date, UTF-8 flag on the
    // non-ASCII name only.
    size_t headers = 0;
    for (size_t p = zip.find("PK\x01\x02"); p != std::string::npos;
         p = zip.find("PK\x01\x02", p + 4)) {
      ++headers;
      uint16_t flags = le16(zip, p + 8);
      EXPECT_EQ(le16(zip, p + 10), 8);
      EXPECT_EQ(le16(zip, p + 12), 0);
      EXPECT_EQ(le16(zip, p + 14), 0);
      EXPECT_TRUE(flags & 0x0008);
      std::string name = zip.substr(p + 46, le16(zip, p + 28));
      EXPECT_EQ((flags & 0x0800) != 0, name == "中文/名字.txt") << name;
    }
    EXPECT_EQ(headers, entries.size() + 1);
  }
}

TEST(ZipWriter, SinkFailureAndMissingFileEndTheWriter) {
  int calls = 0;
  ZipWriter zw(
      [&](std::string_view) {
        ++calls;
        return Status(Error("client went away"));
      },
      {6, 2, 65536});
  Status st = zw.add("a", mixedBytes(1 << 20, 4));
  if (st.ok()) st = zw.close();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "client went away");
  EXPECT_EQ(calls, 1) << "nothing is written after the sink failed";
  EXPECT_FALSE(zw.add("b", "x").ok());

  std::string zip;
  ZipWriter other([&](std::string_view b) {
    zip.append(b);
    return Status{};
  });
  Status missing = other.addFile("x", "/nonexistent/file");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("/nonexistent/file"), std::string::npos);
}

}  // namespace
}  // namespace tess
