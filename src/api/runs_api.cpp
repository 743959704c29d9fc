// The run endpoints: start, list, inspect, log, cancel, and the live event stream.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "exec/runner.h"
#include "http/gzip_stream.h"
#include "store/store.h"

namespace tess {
namespace {

// How often an idle stream looks whether its client went away.
constexpr std::chrono::milliseconds kOutputGoneCheck{20};

// The length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when there is none
// (a stray continuation byte, a cut or overlong sequence, a surrogate, a value past U+10FFFF).
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

// Appends process output as stream text: the stream is UTF-8, so each byte that is not part
// of valid UTF-8 becomes U+FFFD, and NUL and carriage returns are left out (the log file keeps
// the bytes as the process wrote them).
template <typename Out>
void appendStreamText(Out& out, std::string_view piece) {
  size_t i = 0;
  while (i < piece.size()) {
    // Plain ASCII, the usual case, goes over in runs, found eight bytes at a time.
    size_t start = i;
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i + 8 <= piece.size()) {
      uint64_t w;
      std::memcpy(&w, piece.data() + i, 8);
      uint64_t cr = w ^ (kOnes * '\r');
      // A byte with its high bit set, a NUL or a carriage return stops the run.
      if (((w | ((w - kOnes) & ~w) | ((cr - kOnes) & ~cr)) & kHigh) != 0) break;
      i += 8;
    }
    while (i < piece.size()) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      if (c >= 0x80 || c == 0 || c == '\r') break;
      ++i;
    }
    out.append(piece.substr(start, i - start));
    if (i == piece.size()) return;
    unsigned char c = static_cast<unsigned char>(piece[i]);
    if (c == 0 || c == '\r') {
      ++i;
      continue;
    }
    size_t len = utf8Length(piece, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(piece.substr(i, len));
      i += len;
    }
  }
}

// Appends the events of log text: one per piece ended by a line feed, and one for a last
// piece without (a log file cut short).
template <typename Out>
void appendLogEvents(Out& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 8 + 64);
  while (!text.empty()) {
    const void* hit = std::memchr(text.data(), '\n', text.size());
    size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    out += "data: ";
    appendStreamText(out, text.substr(0, nl));
    out += "\n\n";
    text.remove_prefix(std::min(text.size(), nl + 1));
  }
}

// The line that stands for the lines a stalled follower skipped.
std::string gapLine(uint64_t skipped) {
  return "[已省略 " + std::to_string(skipped) + " 行，完整内容见日志]";
}

// Appends the events of one line: one per piece between line feeds, carriage returns removed,
// so that no data value holds a line break.
void appendLineEvents(std::string& out, std::string_view line) {
  for (;;) {
    size_t nl = line.find('\n');
    std::string_view piece = line.substr(0, nl);
    out += "data: ";
    appendStreamText(out, piece);
    out += "\n\n";
    if (nl == std::string_view::npos) return;
    line.remove_prefix(nl + 1);
  }
}

void appendEndEvent(std::string& out, const Run& run) {
  out += "event: end\ndata: {\"status\":" + dumpJson(Json(run.status)) +
         ",\"exitCode\":" + std::to_string(run.exitCode) + "}\n\n";
}

}  // namespace

namespace handlers {

// POST /api/runs
void startRun(API& api, http::Request& req, http::Response& res) {
  RunRequest body;
  if (!decodeBody(req, res, body)) return;
  if (!api.runner) return writeErr(res, 500, "执行引擎未就绪");
  auto run = api.runner->Start(std::move(body));
  if (!run.ok()) return writeErr(res, 400, run.error().message);
  writeJSON(res, toJson(*run));
}

// GET /api/runs
void listRuns(API& api, http::Request&, http::Response& res) {
  Json arr = Json::array();  // [] rather than null: the page iterates the answer
  for (const auto& r : api.store.Runs()) arr.push_back(toJson(r));
  writeJSON(res, arr);
}

// GET /api/runs/{id}
void getRun(API& api, http::Request& req, http::Response& res) {
  auto run = api.store.Run(req.param("id"));
  if (!run) return writeErr(res, 404, "执行记录不存在");
  writeJSON(res, toJson(*run));
}

// GET /api/runs/{id}/log: the log as it is now, partial while the run goes on.
void runLog(API& api, http::Request& req, http::Response& res) {
  auto log = api.store.RunLog(req.param("id"));
  if (!log.ok()) return writeErr(res, 404, "日志不存在");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.write(*log);
}

// POST /api/runs/{id}/cancel
void cancelRun(API& api, http::Request& req, http::Response& res) {
  Status st = api.runner ? api.runner->Cancel(req.param("id")) : Status(Error("执行不存在"));
  if (!st.ok()) return writeErr(res, 404, st.error().message);
  writeOK(res);
}

}  // namespace handlers

namespace {
// How much log text a stream encodes per write: a follower holds about twice this, so fifty
// followers of one run stay within a few MiB.
constexpr size_t kStreamSlice = 64 * 1024;

// What a follower's client receives: the events as they are, or one gzip stream of them in
// which the run's shared blocks go out compressed once for all such followers.
class EventOut {
 public:
  EventOut(http::Response& res, bool gzip) : res_(res), gzip_(gzip) {
    res.setHeader("Content-Type", "text/event-stream");
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("X-Accel-Buffering", "no");
    if (gzip_) res.setHeader("Content-Encoding", "gzip");
  }

  // Sends the header and the beginning of the stream. False once the client is gone.
  bool start() {
    if (gzip_) {
      buf_.clear();
      gz_.begin(buf_);
      res_.write(buf_);
    }
    return res_.flush();
  }

  // Sends events made for this follower alone.
  bool own(std::string_view events) { return taken({events}, {nullptr}); }

  // Sends encoded output taken from the run, each piece with the shared block it is (or null).
  bool taken(const std::vector<std::string_view>& encoded,
             const std::vector<const EncodedBlock*>& shared) {
    if (!gzip_) return res_.send(encoded);
    // Shared blocks go compressed; this follower's own output goes as it is, in stored blocks
    // whose headers are made first into one buffer, so that its views stay put.
    heads_.clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (shared[i])
        packed(*shared[i]);
      else
        gz_.stored(heads_, encoded[i]);
    }
    pieces_.clear();
    size_t head = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (const EncodedBlock* b = shared[i]) {
        pieces_.emplace_back(b->packed.data(), b->packed.size());
        continue;
      }
      std::string_view text = encoded[i];
      while (!text.empty()) {
        size_t n = std::min(text.size(), http::GzipStream::kStoredMost);
        pieces_.push_back(std::string_view(heads_).substr(head, http::GzipStream::kStoredHead));
        pieces_.push_back(text.substr(0, n));
        head += http::GzipStream::kStoredHead;
        text.remove_prefix(n);
      }
    }
    return res_.send(pieces_);
  }

  // Sends the last events and ends the stream.
  void end(std::string_view events) {
    if (!gzip_) {
      res_.write(events);
    } else {
      buf_.clear();
      gz_.addStored(buf_, events);
      gz_.end(buf_);
      res_.write(buf_);
    }
    res_.flush();
  }

 private:
  // The block's compressed form, made by the first follower that needs it; counted into
  // this stream's check.
  void packed(const EncodedBlock& b) {
    std::call_once(b.packOnce, [&b] {
      std::string_view text(b.text.data(), b.text.size());
      http::deflatePiece(text, [&b](std::string_view part) { b.packed.append(part); });
      b.packedCrc = http::gzipCrc(text);
    });
    gz_.addDeflated(b.packedCrc, b.text.size());
  }

  http::Response& res_;
  const bool gzip_;
  http::GzipStream gz_;
  std::string buf_;
  std::string heads_;
  std::vector<std::string_view> pieces_;
};

// Sends the events of log text in slices that end on a line feed (a longer line whole), each
// flushed at once. False once the client is gone.
bool sendLogText(EventOut& to, std::string& out, std::string_view text) {
  while (!text.empty()) {
    size_t cut = text.size();
    if (cut > kStreamSlice) {
      size_t nl = text.rfind('\n', kStreamSlice - 1);
      cut = nl == std::string_view::npos ? text.find('\n') : nl;
      cut = cut == std::string_view::npos ? text.size() : cut + 1;
    }
    out.clear();
    appendLogEvents(out, text.substr(0, cut));
    text.remove_prefix(cut);
    if (!to.own(out)) return false;
  }
  return true;
}

// Follows a run started since the program began: its lines so far, each later line as it
// comes, then the end event. A client that leaves ends the stream at once, without end event.
void streamLive(API& api, LiveRun& l, http::Request& req, http::Response& res) {
  // The followers of a run share the encoded events of its live output.
  Subscription sub = l.subscribe(appendLogEvents<EncodedText>);
  // Counted once subscribed: of many followers arriving at once, those after the first few
  // find the others.
  res.setHeader("Vary", "Accept-Encoding");
  const bool gzip = l.followerCount() > kGzipFromFollowers &&
                    http::acceptsGzip(req.header("Accept-Encoding"));
  EventOut to(res, gzip);
  std::string out;
  bool ok = to.start();  // the header goes out even when there is no replay
  if (const auto* encoded = sub.replay.encoded()) {
    std::vector<std::string_view> views;
    std::vector<const EncodedBlock*> blocks;
    for (const auto& block : *encoded) {
      views.emplace_back(block->text.data(), block->text.size());
      blocks.push_back(block.get());
    }
    ok = ok && (views.empty() || to.taken(views, blocks));
  } else {
    sub.replay.forEach([&](std::string_view text) { ok = ok && sendLogText(to, out, text); });
  }
  sub.replay = RunReplay();
  if (!ok) return;

  RunFollower::Piece piece;
  for (;;) {
    auto took = sub.follower->take(piece, kOutputGoneCheck);
    if (took == RunFollower::Take::Ended) break;
    if (took == RunFollower::Take::Timeout) {
      if (res.clientGone()) return;
      continue;
    }
    // Everything taken goes out now; a write to a client that left fails.
    if (piece.skipped > 0) {
      out.clear();
      appendLineEvents(out, gapLine(piece.skipped));
      if (!to.own(out)) return;
    }
    if (!piece.encoded.empty() && !to.taken(piece.encoded, piece.shared)) return;
  }
  // The follower ended after the end fields were set: these are the final ones.
  out.clear();
  appendEndEvent(out, api.store.RunSnapshot(l.run()));
  to.end(out);
}

// Replays a run from before the program's last start from its log file.
void streamStored(API& api, const std::string& id, http::Response& res) {
  auto log = api.store.RunLog(id);
  if (!log.ok()) return writeErr(res, 404, "执行记录不存在");
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  std::string out;
  // Every piece between line feeds, the last one too: a log ending in a line feed gives a
  // last, empty event.
  appendLineEvents(out, *log);
  if (auto run = api.store.Run(id)) appendEndEvent(out, *run);
  res.write(out);
  res.flush();
}

}  // namespace

namespace handlers {

// GET /api/runs/{id}/stream
void runStream(API& api, http::Request& req, http::Response& res) {
  std::string id = req.param("id");
  if (api.runner) {
    if (auto l = api.runner->Live(id)) return streamLive(api, *l, req, res);
  }
  streamStored(api, id, res);
}

}  // namespace handlers

}  // namespace tess
