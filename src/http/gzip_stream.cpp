#include "http/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/text.h"

namespace tess::http {

namespace {

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 1 without a q parameter, 0 for
// one that does not read as a number.
double weightOf(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimSpace(params.substr(0, semi));
    params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q')) continue;
    p = trimSpace(p.substr(1));
    if (p.empty() || p[0] != '=') continue;
    std::string v(trimSpace(p.substr(1)));
    char* end = nullptr;
    double q = std::strtod(v.c_str(), &end);
    return end == v.c_str() || *end != '\0' ? 0 : q;
  }
  return 1;
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Deflate states are large (about 270 KiB each) and costly to set up: a few are made, kept and
// shared in turn, each with room for its output.
struct Deflater {
  z_stream z{};
  std::vector<char> out = std::vector<char>(64 * 1024);
};

class DeflaterPool {
 public:
  Deflater* take() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || made_ < kMost; });
    if (!idle_.empty()) {
      Deflater* d = idle_.back();
      idle_.pop_back();
      return d;
    }
    ++made_;
    lock.unlock();
    auto* d = new Deflater;
    // Level 1: output meant for a client right away, where speed counts for more than size.
    if (deflateInit2(&d->z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete d;
      lock.lock();
      --made_;
      freed_.notify_one();
      throw std::bad_alloc();
    }
    return d;
  }
  void give(Deflater* d) {
    deflateReset(&d->z);
    std::lock_guard lock(mu_);
    idle_.push_back(d);
    freed_.notify_one();
  }

 private:
  static constexpr size_t kMost = 2;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t made_ = 0;
  std::vector<Deflater*> idle_;
};

DeflaterPool& pool() {
  static auto* p = new DeflaterPool;  // outlives every thread that may still compress
  return *p;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  double gzip = -1, any = -1;
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding.remove_prefix(comma == std::string_view::npos ? acceptEncoding.size() : comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimSpace(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : weightOf(item.substr(semi + 1));
    if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip"))
      gzip = std::max(gzip, q);
    else if (coding == "*")
      any = std::max(any, q);
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

uint32_t gzipCrc(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!text.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(text.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), n);
    text.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

void deflatePiece(std::string_view text, const std::function<void(std::string_view)>& out) {
  Deflater* d = pool().take();
  z_stream& z = d->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  try {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(d->out.data());
      z.avail_out = static_cast<uInt>(d->out.size());
      int rc = deflate(&z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
      out(std::string_view(d->out.data(), d->out.size() - z.avail_out));
      // Done once all input went in and the flush fitted (it leaves output room unused).
      if (z.avail_in == 0 && z.avail_out > 0) break;
    }
  } catch (...) {
    pool().give(d);
    throw;
  }
  pool().give(d);
}

void GzipStream::begin(std::string& out) const {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  out.append(kHeader, sizeof kHeader);
}

void GzipStream::stored(std::string& heads, std::string_view text) {
  if (text.empty()) return;
  crc_ = static_cast<uint32_t>(
      crc32_combine(crc_, gzipCrc(text), static_cast<z_off_t>(text.size())));
  size_ += text.size();
  while (!text.empty()) {
    uint16_t n = static_cast<uint16_t>(std::min(text.size(), kStoredMost));
    // A stored block that is not the last: its 3-bit header padded to the byte, then its
    // length and the length's complement.
    heads += '\0';
    heads += static_cast<char>(n & 0xFF);
    heads += static_cast<char>(n >> 8);
    heads += static_cast<char>(~n & 0xFF);
    heads += static_cast<char>((~n >> 8) & 0xFF);
    text.remove_prefix(n);
  }
}

void GzipStream::addStored(std::string& out, std::string_view text) {
  std::string heads;
  stored(heads, text);
  for (size_t at = 0; at < heads.size(); at += kStoredHead) {
    size_t n = std::min(text.size(), kStoredMost);
    out.append(heads, at, kStoredHead);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

void GzipStream::addDeflated(uint32_t crc, uint64_t size) {
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, crc, static_cast<z_off_t>(size)));
  size_ += size;
}

void GzipStream::end(std::string& out) const {
  // The last block: empty and stored.
  out.append("\x01\x00\x00\xff\xff", 5);
  putLE32(out, crc_);
  putLE32(out, static_cast<uint32_t>(size_));
}

}  // namespace tess::http
