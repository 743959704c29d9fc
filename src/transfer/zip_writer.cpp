/*
 * Writes a ZIP archive into a byte sink, splitting each entry's data into blocks that are deflated
 * separately, inline or on worker threads. Each block after the first is primed with the 32 KiB of
 * the entry before it, and every block but the last ends on a sync flush, so an entry's blocks
 * joined in order form one raw Deflate stream. Blocks queue in archive order, and emit writes them
 * out in that order: the local header with an entry's first block, then the data, then a data
 * descriptor after its last block. close waits for every block, then writes the central directory
 * and the end record. The first failure is kept and refuses every later entry.
 */
#include "transfer/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_guard.h"
#include "platform/utf8_paths.h"

namespace tess {
namespace {

constexpr size_t kWindow = 32 * 1024;         // Deflate's look-back: what primes the next block
constexpr size_t kOutChunk = 256 * 1024;      // bytes gathered before one call of the sink
constexpr uint64_t kMax32 = 0xFFFFFFFFull;    // past this the classic format needs ZIP64
constexpr uint16_t kFlagDescriptor = 1 << 3;  // checksum and sizes follow the data
constexpr uint16_t kFlagUtf8 = 1 << 11;       // the name is UTF-8
constexpr uint16_t kMadeBy = (3 << 8) | 20;   // Unix, format 2.0: the attributes are Unix modes
// The Unix mode 0100644 (a regular file, rw-r--r--) in the high half of the external attributes.
constexpr uint32_t kRegularFile = 0100644u << 16;

// Little-endian, as every ZIP header field is.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One piece of an entry's data, compressed on its own.
struct Block {
  // Index into Impl::entries of the entry this block belongs to.
  size_t entry = 0;
  // first makes emit write the local header; last makes it finish the stream and write the
  // descriptor.
  bool first = false;
  bool last = false;
  std::string input;
  std::string dict;  // the 32 KiB of the entry before this block
  std::string output;
  // crc and inSize cover this block's input only; emit folds them into the entry.
  uint32_t crc = 0;
  uint64_t inSize = 0;
  // Set under the writer's mutex once run has finished, with or without an error.
  bool done = false;
  std::string error;
};

// An entry's central directory fields, completed block by block as emit goes.
struct Entry {
  std::string name;
  uint16_t flags = kFlagDescriptor;
  uint64_t offset = 0;
  uint32_t crc = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
};

// A raw Deflate stream kept for a whole thread: deflateReset is far cheaper than a new one.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Window bits -15 give raw Deflate with no zlib header or trailer, which is what ZIP method 8
    // stores.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void run(Block& b) {
    b.crc =
        crc32(0, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.input.size()));
    b.inSize = b.input.size();
    // One stream serves every block this thread takes, so each block resets it first.
    if (!ok_ || deflateReset(&z_) != Z_OK) {
      b.error = "deflate: cannot start";
      return;
    }
    if (!b.dict.empty() && deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dict.data()),
                                                static_cast<uInt>(b.dict.size())) != Z_OK) {
      b.error = "deflate: cannot set the dictionary";
      return;
    }
    // A block that is not the entry's last ends with a sync flush: byte-aligned, not final, so
    // the next block's stream continues it.
    b.output.resize(deflateBound(&z_, static_cast<uLong>(b.input.size())) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(b.input.data());
    z_.avail_in = static_cast<uInt>(b.input.size());
    z_.next_out = reinterpret_cast<Bytef*>(b.output.data());
    z_.avail_out = static_cast<uInt>(b.output.size());
    int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      int rc = deflate(&z_, flush);
      // A sync flush is complete only when deflate leaves output space unused; a full buffer may
      // still hold pending output, so the loop grows it and calls again.
      bool finished = b.last ? rc == Z_STREAM_END : (rc == Z_OK && z_.avail_out != 0);
      if (finished) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        b.error = "deflate failed";
        return;
      }
      // Doubling keeps the bytes already written and moves next_out past them.
      size_t used = b.output.size() - z_.avail_out;
      b.output.resize(b.output.size() * 2);
      z_.next_out = reinterpret_cast<Bytef*>(b.output.data() + used);
      z_.avail_out = static_cast<uInt>(b.output.size() - used);
    }
    b.output.resize(b.output.size() - z_.avail_out);
    // Swapping with empty strings frees the memory of a block that may wait long in the queue.
    std::string().swap(b.input);
    std::string().swap(b.dict);
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

struct ZipWriter::Impl {
  ByteSink sink;
  ZipWriterOptions opts;
  std::vector<Entry> entries;
  std::string out;
  // offset counts bytes already handed to the sink; offset plus out.size() is the archive position
  // of the next byte.
  uint64_t offset = 0;
  Status failed;
  bool closed = false;

  // Blocks in archive order; workers take the oldest not yet taken.
  std::mutex mu;
  std::condition_variable workCv, doneCv;
  std::deque<std::shared_ptr<Block>> pending;
  std::deque<std::shared_ptr<Block>> todo;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::unique_ptr<Deflater> inline_;  // used when there is one thread

  Impl(ByteSink s, ZipWriterOptions o) : sink(std::move(s)), opts(o) {
    unsigned n = opts.threads;
    // 0 means one thread per core, at least one and at most four; with one, blocks are compressed
    // inline on the caller's thread.
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (opts.blockSize < kWindow) opts.blockSize = kWindow;
    if (n <= 1) {
      inline_ = std::make_unique<Deflater>(opts.level);
      return;
    }
    for (unsigned i = 0; i < n; ++i)
      workers.emplace_back([this] { guardThread("zip compression", [this] { work(); }); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    workCv.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void work() {
    Deflater d(opts.level);
    std::unique_lock lock(mu);
    for (;;) {
      workCv.wait(lock, [this] { return stopping || !todo.empty(); });
      if (stopping) return;
      std::shared_ptr<Block> b = std::move(todo.front());
      todo.pop_front();
      lock.unlock();
      d.run(*b);
      lock.lock();
      b->done = true;
      doneCv.notify_all();
    }
  }

  // Bounds memory to about three blocks per worker in flight; with 4 workers the 13th block
  // submitted waits for the oldest.
  size_t maxPending() const { return workers.empty() ? 1 : workers.size() * 3; }

  Status submit(std::shared_ptr<Block> b) {
    if (inline_) {
      inline_->run(*b);
      b->done = true;
      return emit(*b);
    }
    {
      std::lock_guard lock(mu);
      pending.push_back(b);
      todo.push_back(std::move(b));
    }
    workCv.notify_one();
    return drain(maxPending());
  }

  // Emits finished blocks from the front until at most `keep` are pending, waiting for the
  // front block when there are more than that.
  Status drain(size_t keep) {
    for (;;) {
      std::shared_ptr<Block> front;
      {
        std::unique_lock lock(mu);
        if (pending.empty()) return {};
        // Under the limit, only finished blocks at the front are emitted; a finished block behind
        // an unfinished one waits, keeping archive order.
        if (pending.size() <= keep && !pending.front()->done) return {};
        doneCv.wait(lock, [this] { return pending.front()->done; });
        front = std::move(pending.front());
        pending.pop_front();
      }
      TESS_TRY(emit(*front));
    }
  }

  // A block's compression error is returned here, in archive order, so it stops the archive at
  // that block.
  Status emit(Block& b) {
    if (!b.error.empty()) return Error(b.error);
    Entry& e = entries[b.entry];
    if (b.first) {
      // The local header's own offset, needed later by the central directory; without ZIP64 it
      // must fit 32 bits.
      e.offset = offset + out.size();
      if (e.offset > kMax32) return Error("zip: archive larger than 4 GiB");
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, 8);  // Deflate
      put16(out, 0);  // time and date: none
      put16(out, 0);
      // Zero because flag bit 3 is set: readers take these values from the descriptor after the
      // data.
      put32(out, 0);  // checksum and sizes: in the descriptor
      put32(out, 0);
      put32(out, 0);
      put16(out, static_cast<uint16_t>(e.name.size()));
      put16(out, 0);
      out += e.name;
    }
    // crc32_combine of the entry's CRC so far with this block's CRC gives the CRC of both;
    // starting from 0 the first block's CRC is taken as it is.
    e.crc = static_cast<uint32_t>(crc32_combine(e.crc, b.crc, static_cast<z_off_t>(b.inSize)));
    e.csize += b.output.size();
    e.usize += b.inSize;
    if (e.csize > kMax32 || e.usize > kMax32)
      return Error("zip: entry " + e.name + " larger than 4 GiB");
    out += b.output;
    if (b.last) {
      put32(out, 0x08074b50);
      put32(out, e.crc);
      put32(out, static_cast<uint32_t>(e.csize));
      put32(out, static_cast<uint32_t>(e.usize));
    }
    // Output is gathered to 256 KiB so the sink sees few, large calls.
    return out.size() >= kOutChunk ? flushOut() : Status{};
  }

  Status flushOut() {
    if (out.empty()) return {};
    Status st = sink(out);
    // The position advances even when the sink fails; the failure is then kept by fail.
    offset += out.size();
    out.clear();
    return st;
  }

  Status begin(std::string_view name, size_t& index) {
    if (closed) return Error("zip: archive already closed");
    if (!failed.ok()) return failed;
    if (name.size() > 0xFFFF) return Error("zip: entry name too long");
    // The end record counts entries in 16 bits, so at most 65535 fit.
    if (entries.size() >= 0xFFFF) return Error("zip: more than 65535 entries");
    Entry e;
    e.name = std::string(name);
    // Only names with a byte of 0x80 or above get the UTF-8 flag; pure ASCII reads the same either
    // way.
    if (std::any_of(e.name.begin(), e.name.end(), [](char c) { return c & 0x80; }))
      e.flags |= kFlagUtf8;
    index = entries.size();
    entries.push_back(std::move(e));
    return {};
  }

  // Keeps only the first failure; the status passes through unchanged.
  Status fail(Status st) {
    if (!st.ok() && failed.ok()) failed = st;
    return st;
  }
};

ZipWriter::ZipWriter(ByteSink sink, ZipWriterOptions opts)
    : impl_(std::make_unique<Impl>(std::move(sink), opts)) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  size_t idx = 0;
  TESS_TRY(impl_->begin(name, idx));
  size_t bs = impl_->opts.blockSize;
  size_t pos = 0;
  // A do-while so that empty data still gives one block, first and last at once, holding an empty
  // final stream.
  do {
    auto b = std::make_shared<Block>();
    b->entry = idx;
    b->first = pos == 0;
    size_t n = std::min(bs, bytes.size() - pos);
    b->input.assign(bytes.substr(pos, n));
    // The dictionary is the up to 32 KiB just before pos: at pos 1 MiB, bytes from 1 MiB - 32 KiB.
    if (pos > 0) b->dict.assign(bytes.substr(pos - std::min(pos, kWindow), std::min(pos, kWindow)));
    pos += n;
    b->last = pos == bytes.size();
    TESS_TRY(impl_->fail(impl_->submit(std::move(b))));
  } while (pos < bytes.size());
  return {};
}

Status ZipWriter::addFile(std::string_view name, const std::filesystem::path& path) {
  // An open failure marks the whole archive failed, not only this entry.
  std::FILE* f = openFile(path, "rb");
  if (f == nullptr) {
    int err = errno;
    return impl_->fail(
        Error("open " + path.string() + ": " + std::generic_category().message(err), err));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
  size_t idx = 0;
  TESS_TRY(impl_->begin(name, idx));
  size_t bs = impl_->opts.blockSize;
  std::string tail;  // the last 32 KiB read so far
  bool first = true;
  // Reading one block ahead tells which block is the last.
  auto readBlock = [&](std::string& buf) -> Status {
    buf.resize(bs);
    size_t got = 0;
    // fread may return less than asked before the end, so reading goes on until the block is full
    // or a read gives nothing.
    while (got < bs) {
      size_t n = std::fread(buf.data() + got, 1, bs - got, f);
      got += n;
      if (n == 0) break;
    }
    buf.resize(got);
    if (std::ferror(f)) {
      int err = errno;
      return Error("read " + path.string() + ": " + std::generic_category().message(err), err);
    }
    return {};
  };
  std::string cur, next;
  TESS_TRY(impl_->fail(readBlock(cur)));
  for (;;) {
    bool more = cur.size() == bs;
    if (more) TESS_TRY(impl_->fail(readBlock(next)));
    auto b = std::make_shared<Block>();
    b->entry = idx;
    b->first = first;
    // A 2 MiB file with 1 MiB blocks: the second block is full, so one more read follows; it comes
    // back empty and marks the second block last, so no empty block is sent.
    b->last = !more || next.empty();
    b->dict = tail;
    size_t keep = std::min(kWindow, cur.size());
    // A block of at least 32 KiB supplies the whole next dictionary; a shorter one is added to the
    // old tail, trimmed to 32 KiB.
    if (keep == kWindow) {
      tail.assign(cur, cur.size() - keep, keep);
    } else {
      tail += cur;
      if (tail.size() > kWindow) tail.erase(0, tail.size() - kWindow);
    }
    b->input = std::move(cur);
    first = false;
    TESS_TRY(impl_->fail(impl_->submit(std::move(b))));
    if (!more || next.empty()) return {};
    cur = std::move(next);
    next.clear();
  }
}

Status ZipWriter::close() {
  Impl& w = *impl_;
  // A second close only repeats the outcome of the first.
  if (w.closed) return w.failed;
  w.closed = true;
  // drain(0) waits for every queued block and emits them all before the central directory starts.
  TESS_TRY(w.fail(w.drain(0)));
  if (!w.failed.ok()) return w.failed;
  uint64_t cdStart = w.offset + w.out.size();
  if (cdStart > kMax32) return w.fail(Error("zip: archive larger than 4 GiB"));
  for (const Entry& e : w.entries) {
    std::string& o = w.out;
    put32(o, 0x02014b50);
    put16(o, kMadeBy);
    put16(o, 20);
    put16(o, e.flags);
    put16(o, 8);
    put16(o, 0);
    put16(o, 0);
    put32(o, e.crc);
    put32(o, static_cast<uint32_t>(e.csize));
    put32(o, static_cast<uint32_t>(e.usize));
    put16(o, static_cast<uint16_t>(e.name.size()));
    put16(o, 0);  // extra
    put16(o, 0);  // comment
    put16(o, 0);  // disk
    put16(o, 0);  // internal attributes
    put32(o, kRegularFile);
    // Each entry's local header position, recorded by emit when its first block was written.
    put32(o, static_cast<uint32_t>(e.offset));
    o += e.name;
    if (o.size() >= kOutChunk) TESS_TRY(w.fail(w.flushOut()));
  }
  // Computed from positions, since part of the directory may already have gone to the sink.
  uint64_t cdSize = w.offset + w.out.size() - cdStart;
  if (cdStart + cdSize > kMax32) return w.fail(Error("zip: archive larger than 4 GiB"));
  std::string& o = w.out;
  // End of central directory: both disk numbers 0, the entry count twice, the directory's size and
  // start, and an empty comment.
  put32(o, 0x06054b50);
  put16(o, 0);
  put16(o, 0);
  put16(o, static_cast<uint16_t>(w.entries.size()));
  put16(o, static_cast<uint16_t>(w.entries.size()));
  put32(o, static_cast<uint32_t>(cdSize));
  put32(o, static_cast<uint32_t>(cdStart));
  put16(o, 0);
  return w.fail(w.flushOut());
}

}  // namespace tess
