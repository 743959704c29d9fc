// Reading a workspace package: the manifest check, extraction into a staging folder inside the
// data directory, the check of every record file, and then the store's swap. Until the swap
// the live workspace is not touched.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/thread_guard.h"
#include "platform/utf8_paths.h"
#include "store/record_files.h"
#include "store/store.h"
#include "transfer/package_json.h"
#include "transfer/workspace_package.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// The staging folder goes with everything in it on every way out of importWorkspace.
class StagingFolder {
 public:
  StagingFolder() = default;
  ~StagingFolder() {
    if (path_.empty()) return;
    removeFiles();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  Status create(const fs::path& dataDir) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
      fs::path p = dataDir / (std::string(".import-") + suffix);
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        path_ = p;
        return {};
      }
      if (ec) return Error("mkdir " + p.string() + ": " + ec.message(), ec.value());
    }
    return Error("mkdir: no free staging folder name in " + dataDir.string());
  }
  const fs::path& path() const { return path_; }

  // After an import the folder holds the replaced workspace. Removing a file waits for the
  // disk (more so where freed blocks are trimmed at once), so its files are removed by up to
  // four threads; what is left, the folders, goes after them.
  void removeFiles() noexcept {
    std::vector<fs::path> files;
    try {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec)) files.push_back(it->path());
    } catch (...) {
      return;  // remove_all in the destructor removes everything
    }
    if (files.size() < 64) return;
    std::atomic<size_t> next{0};
    auto work = [&]() noexcept {
      std::error_code ec;
      for (size_t k = next++; k < files.size(); k = next++) fs::remove(files[k], ec);
    };
    std::vector<std::thread> helpers;
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (...) {
        break;
      }
    }
    work();
    for (std::thread& t : helpers) t.join();
  }

 private:
  fs::path path_;
};

// With "/" read as "\": a drive letter and a separator, two leading separators (UNC), a path
// element "..", or a control character (a NUL would cut the name on disk). Dots inside a name
// ("notes..v2.md") are fine: the workspace may hold such files.
bool illegalPath(const std::string& name) {
  if (hasControlChar(name)) return true;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  bool letter = name.size() >= 3 &&
                ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (letter && name[1] == ':' && sep(name[2])) return true;
  if (name.size() >= 2 && sep(name[0]) && sep(name[1])) return true;
  for (size_t i = 0; i <= name.size();) {
    size_t j = i;
    while (j < name.size() && !sep(name[j])) ++j;
    if (j - i == 2 && name.compare(i, 2, "..") == 0) return true;
    i = j + 1;
  }
  return false;
}

constexpr const char* kRecordFiles[] = {"catalog.json",   "hosts.json",  "services.json",
                                        "runs.json",      "schedules.json", "config.json",
                                        "batches.json"};

bool wanted(const std::string& name) {
  for (const char* f : kRecordFiles)
    if (name == f) return true;
  for (const char* folder : kWorkspaceFolders)
    if (name.starts_with(std::string(folder) + "/")) return true;
  return false;
}

// The folders are made beforehand (extractAll): an entry only creates its file.
Status extractEntry(const ZipArchive& zip, size_t i, const fs::path& dest) {
  std::FILE* f = openFile(dest, "wb");
  if (f == nullptr) {
    int err = errno;
    return Error("open " + dest.string() + ": " + std::generic_category().message(err), err);
  }
  Status st = zip.read(i, [&](std::string_view piece) -> Status {
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
      int err = errno;
      return Error("write " + dest.string() + ": " + std::generic_category().message(err), err);
    }
    return {};
  });
  if (std::fclose(f) != 0 && st.ok()) {
    int err = errno;
    return Error("write " + dest.string() + ": " + std::generic_category().message(err), err);
  }
  return st;
}

struct Extraction {
  size_t entry;
  fs::path dest;
};

// Inflating dominates an import, so entries are extracted by up to four threads at once (one
// per core below that), each with its own reader of the package. Entries that land on the
// same file (a name given twice, or twice in different letter case for a file system that
// ignores case) stay together on one thread, in package order, so the last one wins as in
// one pass. Every entry is tried even after a failure, and the error is the one of the first
// entry in package order that failed: the one a single pass in order would stop at.
Status extractAll(const ZipArchive& zip, const std::vector<Extraction>& jobs) {
  std::set<fs::path> folders;
  for (const Extraction& job : jobs) folders.insert(job.dest.parent_path());
  for (const fs::path& folder : folders) TESS_TRY(makeDirs(folder));

  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> groupOf;
  for (size_t k = 0; k < jobs.size(); ++k) {
    std::string key = utf8FromPath(jobs[k].dest.lexically_normal());
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto [it, added] = groupOf.try_emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(k);
  }

  std::atomic<size_t> next{0};
  std::atomic<unsigned> finished{0};
  std::mutex mu;
  size_t firstFailed = jobs.size();
  Status firstError;
  auto work = [&](const ZipArchive& reader) {
    for (size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1)) {
      for (size_t k : groups[g]) {
        Status st = extractEntry(reader, jobs[k].entry, jobs[k].dest);
        if (st) continue;
        std::lock_guard lock(mu);
        if (k < firstFailed) {
          firstFailed = k;
          firstError = std::move(st);
        }
      }
    }
    ++finished;
  };
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  threads = static_cast<unsigned>(std::min<size_t>(threads, groups.size()));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    Result<std::unique_ptr<ZipArchive>> reader = zip.another();
    if (!reader) break;  // the caller's thread still extracts everything
    helpers.emplace_back([&work, r = std::move(*reader)] {
      guardThread("workspace import", [&] { work(*r); });
    });
  }
  guardThread("workspace import", [&] { work(zip); });
  for (std::thread& t : helpers) t.join();
  if (firstFailed < jobs.size()) return firstError;
  // A thread that ended on an exception left its group unfinished; the package is refused
  // rather than imported with files missing.
  if (finished.load() != helpers.size() + 1) return Error("导出包解压失败");
  return {};
}

// Loads an optional record file of the staging folder; `present` tells whether it was there.
template <typename T>
Status loadStaged(const fs::path& staging, const char* name, T& out, bool* present = nullptr) {
  fs::path p = staging / name;
  std::error_code ec;
  bool exists = fs::exists(p, ec);
  if (present) *present = exists;
  if (!exists) return {};
  if (Status st = loadJSON(p, out); !st)
    return st.error().wrap(std::string("导出包 ") + name + " 无效: ");
  return {};
}

}  // namespace

Status importWorkspace(Store& store, const ZipArchive& zip,
                       const std::function<void()>& beforeSwap,
                       std::function<void()>* removeReplaced) {
  // 1-3: the manifest names the application.
  size_t manifest = zip.size();
  for (size_t i = 0; i < zip.size(); ++i) {
    if (slashName(zip.name(i)) == "manifest.json") {
      manifest = i;
      break;
    }
  }
  if (manifest == zip.size()) return Error("导出包缺少 manifest.json，不是 Tessaline 工作区包");
  std::string app;
  {
    Result<std::string> text = zip.readAll(manifest);
    if (!text) return text.error().wrap("manifest.json 解析失败: ");
    Result<Json> j = parseFirstJson(*text);
    if (!j) return j.error().wrap("manifest.json 解析失败: ");
    if (!j->is_object() && !j->is_null())
      return Error("manifest.json 解析失败: json: cannot unmarshal " + std::string(j->type_name()) +
                   " into manifest");
    int64_t version = 0;
    if (Status st = readField(*j, "app", app); !st)
      return st.error().wrap("manifest.json 解析失败: ");
    if (Status st = readField(*j, "version", version); !st)
      return st.error().wrap("manifest.json 解析失败: ");
  }
  if (app != "tessaline" && app != "quillnest") return Error("导出包标识不符（app=" + app + "）");

  // 4-5: extraction into the staging folder.
  auto stagingFolder = std::make_shared<StagingFolder>();
  StagingFolder& staging = *stagingFolder;
  TESS_TRY(staging.create(store.Dir()));
  std::vector<Extraction> jobs;
  std::string illegal;
  for (size_t i = 0; i < zip.size(); ++i) {
    std::string name = slashName(zip.name(i));
    if (name.ends_with("/") || zip.isDir(i) || name == "manifest.json") continue;
    // Checked before the filter: a hostile name rejects the package even where it would be
    // ignored. Entries before it are still extracted first, so that a damaged one among them
    // is what the operator hears about, as when everything went in order.
    if (illegalPath(name)) {
      illegal = name;
      break;
    }
    if (!wanted(name)) continue;
    jobs.push_back({i, staging.path() / pathFromUtf8(name)});
  }
  TESS_TRY(extractAll(zip, jobs));
  if (!illegal.empty()) return Error("导出包含非法路径: " + illegal);

  // 6: every record file must read.
  ImportedWorkspace ws;
  {
    fs::path p = staging.path() / "catalog.json";
    if (Status st = loadCatalog(p, ws.cat); !st) return st.error().wrap("导出包 catalog.json 无效: ");
  }
  TESS_TRY(loadStaged(staging.path(), "hosts.json", ws.hosts));
  TESS_TRY(loadStaged(staging.path(), "services.json", ws.services));
  TESS_TRY(loadStaged(staging.path(), "runs.json", ws.runs));
  TESS_TRY(loadStaged(staging.path(), "schedules.json", ws.scheds));
  TESS_TRY(loadStaged(staging.path(), "batches.json", ws.batches));
  Config cfg;
  bool hasConfig = false;
  TESS_TRY(loadStaged(staging.path(), "config.json", cfg, &hasConfig));
  if (hasConfig) ws.cfg = std::move(cfg);

  // 7-14: passwords carried over and the swap, in the store.
  if (beforeSwap) beforeSwap();
  Status swapped = store.ImportStaged(staging.path(), std::move(ws));
  if (swapped && removeReplaced)
    *removeReplaced = [folder = std::move(stagingFolder)]() mutable { folder.reset(); };
  return swapped;
}

}  // namespace tess
