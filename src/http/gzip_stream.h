#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tess::http {

/// True when an Accept-Encoding value admits gzip: named, or covered by "*", with a weight
/// above zero.
bool acceptsGzip(std::string_view acceptEncoding);

/// The CRC-32 of `text` as gzip's trailer counts it.
uint32_t gzipCrc(std::string_view text);

/// Compresses `text` as raw deflate that starts without history and ends on a byte boundary
/// without closing the stream (a sync flush): compressed once, such a piece fits into any gzip
/// stream at any place between other pieces. Hands the result to `out` in parts, in order.
/// At most a few pieces are compressed at once: a caller past that waits for its turn.
void deflatePiece(std::string_view text, const std::function<void(std::string_view)>& out);

/// One gzip stream sent piece by piece: text compressed beforehand by `deflatePiece`, which the
/// caller sends itself, and text stored as it is, framed here. It keeps the length and CRC of
/// everything added for the stream's last bytes.
class GzipStream {
 public:
  /// Appends the stream's header to `out`.
  void begin(std::string& out) const;
  /// Appends `text` to `out` uncompressed, in stored blocks.
  void addStored(std::string& out, std::string_view text);
  /// The same without copying `text`: appends to `heads` the header of each stored block,
  /// kStoredHead bytes for each kStoredMost bytes of `text` (and its rest), which go out each
  /// before its part of `text`.
  void stored(std::string& heads, std::string_view text);
  static constexpr size_t kStoredHead = 5;
  static constexpr size_t kStoredMost = 0xFFFF;
  /// Counts text of `size` bytes with CRC `crc` whose `deflatePiece` goes out next.
  void addDeflated(uint32_t crc, uint64_t size);
  /// Appends the stream's end to `out`: the last block, the CRC and the length.
  void end(std::string& out) const;

 private:
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tess::http
