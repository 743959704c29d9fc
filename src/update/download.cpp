#include "update/download.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "net/http_client.h"
#include "platform/utf8_paths.h"
#include "update/update_source.h"

namespace tess {
namespace {

// Includes reading the whole body: a release of a few dozen MiB over a slow line.
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr const char* kDigestMismatch = "SHA256 校验失败，包可能损坏或被篡改";

bool isDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Error fileError(const std::string& what, const std::filesystem::path& p, int err) {
  return Error(what + " " + p.string() + ": " + std::strerror(err), err);
}

// The ".part" file being written and the digest of what went into it. Removes the file unless
// it was handed on.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~PartFile() {
    if (f_) std::fclose(f_);
    if (created_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
    EVP_MD_CTX_free(md_);
  }

  Status create() {
    f_ = openFile(path_, "wb");
    if (!f_) return fileError("open", path_, errno);
    created_ = true;
    return {};
  }
  bool created() const { return created_; }

  Status write(std::string_view bytes) {
    EVP_DigestUpdate(md_, bytes.data(), bytes.size());
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
      return fileError("write", path_, errno);
    return {};
  }

  Status close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) return fileError("close", path_, errno);
    return {};
  }

  std::string hexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, d, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += hex[d[i] >> 4];
      out += hex[d[i] & 15];
    }
    return out;
  }

  // The file is complete and checked: it becomes `dest` and is no longer removed here.
  Status moveTo(const std::filesystem::path& dest) {
    std::error_code ec;
    std::filesystem::rename(path_, dest, ec);
    if (ec)
      return Error("rename " + path_.string() + " " + dest.string() + ": " + ec.message(),
                   ec.value());
    created_ = false;
    return {};
  }

 private:
  std::filesystem::path path_;
  std::FILE* f_ = nullptr;
  bool created_ = false;
  EVP_MD_CTX* md_;
};

}  // namespace

Status downloadRelease(const std::string& url, const std::filesystem::path& dest,
                       const std::string& expectedSha256) {
  // Without a digest the file could never be trusted: nothing is fetched at all.
  std::string expected = lowerAscii(trimSpace(expectedSha256));
  if (!isDigest(expected)) return Error(kDigestMismatch);

  // Appended to the path itself: a path made again from its text would lose a folder name
  // that is not ASCII on Windows.
  std::filesystem::path partPath = dest;
  partPath += ".part";
  PartFile part(partPath);
  Status failure;  // the first failure of the folder, the file or a write
  int refusedStatus = 0;

  HttpClient client;
  HttpRequest req;
  req.url = url;
  req.timeout = kDownloadTimeout;
  req.onBody = [&](int status, std::string_view chunk) {
    if (status != 200) {
      // The body of a redirect being followed is skipped; any other answer ends the download.
      if (status >= 300 && status < 400) return true;
      refusedStatus = status;
      return false;
    }
    if (!part.created()) {
      std::error_code ec;
      std::filesystem::create_directories(dest.parent_path(), ec);
      if (ec) {
        failure = Error("mkdir " + dest.parent_path().string() + ": " + ec.message(), ec.value());
        return false;
      }
      if (failure = part.create(); !failure.ok()) return false;
    }
    failure = part.write(chunk);
    return failure.ok();
  };
  HttpResult r = client.send(req);
  if (refusedStatus != 0) return Error("下载返回 " + std::to_string(refusedStatus));
  if (!failure.ok()) return failure;
  if (!r.ok()) return r.error().wrap("下载失败：");
  if (r->status != 200) return Error("下载返回 " + std::to_string(r->status));
  if (!part.created()) {
    // An empty body: the file is still made, and its digest decides.
    std::error_code ec;
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec) return Error("mkdir " + dest.parent_path().string() + ": " + ec.message(), ec.value());
    TESS_TRY(part.create());
  }
  TESS_TRY(part.close());
  if (part.hexDigest() != expected) return Error(kDigestMismatch);
  return part.moveTo(dest);
}

}  // namespace tess
