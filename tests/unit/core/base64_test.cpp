/*
 * Checks that base64Encode gives the standard padded form and that base64Decode turns it back,
 * while decoding returns no value for unpadded, over-padded or stray-character text, or text whose
 * unused bits are not zero.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // RFC 4648's vectors, then every byte value at every remainder length.
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 3 cover each remainder modulo 3, and 254, 255 and 256 cover them again with the
  // highest byte values included.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254}, size_t{255}, size_t{256}}) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", "Zm 9v", "Zh==",
                          "Zm9=Zm9v", "Zm-_", "=Zg="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tess
