// The gzip stream of live output: which clients take gzip, and streams strung together from
// pieces compressed once and pieces stored as they are, read back by zlib's own inflater,
// which checks the stream's length and CRC.
#include "http/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tess::http {
namespace {

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"br , gzip ; q=0.001", true},
      {"*", true},
      {"*;q=0.5, br", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=abc", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"gzipped", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
}

// Inflates a whole gzip stream; an error names what zlib found wrong.
std::string gunzip(const std::string& gz, std::string* error) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) *error = z.msg ? z.msg : "stream cut short (" + std::to_string(rc) + ")";
  if (rc == Z_STREAM_END && z.avail_in != 0) *error = "bytes after the end";
  inflateEnd(&z);
  return out;
}

std::string randomText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string deflated(std::string_view text) {
  std::string out;
  deflatePiece(text, [&](std::string_view part) { out.append(part); });
  return out;
}

TEST(GzipStream, PiecesCompressedOnceAndStoredPiecesMakeOneValidStream) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 20'000; ++i) s += "data: line " + std::to_string(i) + "\n\n";
    return s;
  }();
  const std::string noise = randomText(150'000, 7);  // grows past the compressor's room
  const std::string bigOwn = randomText(200'000, 8);  // several stored blocks
  // Each piece: its text and whether it goes compressed.
  const std::vector<std::pair<std::string, bool>> pieces = {
      {lines, true}, {"data: own\n\n", false}, {noise, true}, {bigOwn, false},
      {"", false},   {"", true},               {lines, true}, {std::string(65535, 's'), false},
      {std::string(65536, 't'), false}};
  for (bool copying : {true, false}) {
    GzipStream gz;
    std::string stream, want;
    gz.begin(stream);
    for (const auto& [text, packed] : pieces) {
      want += text;
      if (packed) {
        gz.addDeflated(gzipCrc(text), text.size());
        stream += deflated(text);
      } else if (copying) {
        gz.addStored(stream, text);
      } else {
        // The headers apart, each before its part of the text, as a stream sends them.
        std::string heads;
        gz.stored(heads, text);
        std::string_view rest = text;
        for (size_t at = 0; at < heads.size(); at += GzipStream::kStoredHead) {
          size_t n = std::min(rest.size(), GzipStream::kStoredMost);
          stream.append(heads, at, GzipStream::kStoredHead);
          stream.append(rest.substr(0, n));
          rest.remove_prefix(n);
        }
        EXPECT_TRUE(rest.empty());
      }
    }
    gz.end(stream);
    std::string error;
    EXPECT_TRUE(gunzip(stream, &error) == want) << "copying " << copying;
    EXPECT_EQ(error, "") << "copying " << copying;
    EXPECT_LT(stream.size(), want.size()) << "the line pieces compress";

    // A wrong check is found: the stream's CRC covers every piece.
    std::string broken = stream;
    broken[broken.size() - 8] ^= 1;
    gunzip(broken, &error);
    EXPECT_NE(error, "");
  }
}

TEST(GzipStream, AnEmptyStreamIsValid) {
  GzipStream gz;
  std::string stream;
  gz.begin(stream);
  gz.end(stream);
  std::string error;
  EXPECT_EQ(gunzip(stream, &error), "");
  EXPECT_EQ(error, "");
}

TEST(DeflatePiece, ManyThreadsAtOnceEachGetTheirOwnTextBack) {
  // More threads than compressors kept: the rest wait for one, none mixes its text with
  // another's.
  constexpr int kThreads = 12;
  std::vector<std::string> texts, packed(kThreads);
  for (int i = 0; i < kThreads; ++i)
    texts.push_back(std::string(30'000, static_cast<char>('a' + i)) + randomText(40'000, i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) packed[i] = deflated(texts[i]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    GzipStream gz;
    std::string stream;
    gz.begin(stream);
    gz.addDeflated(gzipCrc(texts[i]), texts[i].size());
    stream += packed[i];
    gz.end(stream);
    std::string error;
    EXPECT_TRUE(gunzip(stream, &error) == texts[i]) << i;
    EXPECT_EQ(error, "") << i;
  }
}

}  // namespace
}  // namespace tess::http
