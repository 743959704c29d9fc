#include "exec/run_output.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/page_memory.h"

namespace tess {

namespace {

// How much of a log file the replay reads at a time.
constexpr size_t kReadBlock = 256 * 1024;

// From this size on, output memory is mapped pages of its own.
constexpr size_t kOwnPages = 64 * 1024;

}  // namespace

void* allocateOutputMemory(size_t bytes) {
  if (bytes < kOwnPages) return ::operator new(bytes);
  return mapPages(bytes);
}

void freeOutputMemory(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kOwnPages)
    ::operator delete(p);
  else
    unmapPages(p, bytes);
}

OutputChunk::OutputChunk(size_t room, uint64_t logStart, uint64_t firstLine)
    : text_(new char[room]), room_(room), logStart_(logStart), firstLine_(firstLine) {}

void OutputChunk::append(std::string_view line) {
  std::memcpy(text_.get() + size_, line.data(), line.size());
  size_ += line.size();
  text_[size_++] = '\n';
}

bool RunReplay::forEach(const std::function<void(std::string_view)>& fn) const {
  bool ok = true;
  if (!file_.empty() && bytes_ > 0) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) ok = false;
    std::string block;
    std::string carry;  // the start of a line that did not end in the last block
    uint64_t left = ok ? bytes_ : 0;
    while (left > 0) {
      block.assign(carry);
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kReadBlock));
      block.resize(carry.size() + want);
      in.read(block.data() + carry.size(), static_cast<std::streamsize>(want));
      size_t got = static_cast<size_t>(in.gcount());
      block.resize(carry.size() + got);
      left -= got;
      if (got < want) left = 0;  // cut short since: hand on what it holds
      size_t cut = left == 0 ? block.size() : block.rfind('\n') + 1;  // npos + 1 == 0
      if (cut > 0) fn(std::string_view(block).substr(0, cut));
      carry.assign(block, cut, std::string::npos);
    }
  } else {
    // The blocks lie end to end in the log, so each ends where the next begins and the last
    // at `bytes_`. Their sizes are not read: the run goes on appending to the last block.
    for (size_t i = 0; i < chunks_.size(); ++i) {
      const auto& c = chunks_[i];
      uint64_t end = i + 1 < chunks_.size() ? chunks_[i + 1]->logStart() : bytes_;
      end = std::min(end, bytes_);
      if (end <= c->logStart()) break;
      fn(std::string_view(c->data(), static_cast<size_t>(end - c->logStart())));
    }
  }
  std::string line;
  for (const auto& l : late_) {
    line.assign(l);
    line += '\n';
    fn(line);
  }
  return ok;
}

std::vector<std::string> RunReplay::lines() const {
  std::string text;
  std::vector<std::string> out;
  RunReplay early = *this;
  early.late_.clear();
  early.forEach([&](std::string_view piece) { text.append(piece); });
  bool any = !text.empty();
  if (any && text.back() == '\n') text.pop_back();
  if (any) cutLogLines(text, 0, multiLines_, out);
  out.insert(out.end(), late_.begin(), late_.end());
  return out;
}

void cutLogLines(std::string_view text, uint64_t base,
                 const std::vector<std::pair<uint64_t, uint64_t>>& multi,
                 std::vector<std::string>& out) {
  auto next = std::lower_bound(multi.begin(), multi.end(), std::make_pair(base, uint64_t{0}));
  size_t start = 0;
  for (;;) {
    if (next != multi.end() && next->first == base + start) {
      // A line that holds line feeds of its own.
      size_t len = static_cast<size_t>(std::min<uint64_t>(next->second, text.size() - start));
      out.emplace_back(text.substr(start, len));
      start += len + 1;
      ++next;
      if (start > text.size()) return;
      continue;
    }
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace tess
