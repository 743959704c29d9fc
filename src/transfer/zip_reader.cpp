#include "transfer/zip_reader.h"

#include <zip.h>

#include <vector>

namespace tess {
namespace {

std::string zipMessage(zip_error_t* err) {
  std::string msg = zip_error_strerror(err);
  zip_error_fini(err);
  return "zip: " + msg;
}

}  // namespace

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::~ZipArchive() = default;

Result<std::unique_ptr<ZipArchive>> ZipArchive::open(std::string_view bytes) {
  // The reader takes an empty source for an archive without entries; no ZIP file is empty,
  // since even one without entries holds its end-of-directory record.
  if (bytes.empty()) return Error("zip: Not a zip archive");
  zip_error_t err;
  zip_error_init(&err);
  // The source only borrows the bytes (freep 0): the caller keeps them alive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return Error(zipMessage(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return Error(zipMessage(&err));
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

size_t ZipArchive::size() const {
  zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string ZipArchive::name(size_t i) const {
  const char* n = zip_get_name(impl_->za, i, ZIP_FL_ENC_GUESS);
  return n ? std::string(n) : std::string();
}

bool ZipArchive::isDir(size_t i) const {
  std::string n = name(i);
  if (!n.empty() && (n.back() == '/' || n.back() == '\\')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(impl_->za, i, 0, &opsys, &attr) != 0) return false;
  // The Unix mode in the high half: file type bits 0170000 (S_IFMT), 0040000 a folder.
  if (opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0170000) == 0040000) return true;
  return opsys == ZIP_OPSYS_DOS && (attr & 0x10) != 0;  // the MS-DOS folder attribute
}

Status ZipArchive::read(size_t i, const std::function<Status(std::string_view)>& out) const {
  zip_file_t* f = zip_fopen_index(impl_->za, i, 0);
  if (f == nullptr) return Error(std::string("zip: ") + zip_strerror(impl_->za));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, &zip_fclose);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // The checksum is compared when the end is reached: a mismatch fails this read.
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return Error(std::string("zip: ") + zip_file_strerror(f));
    if (n == 0) return {};
    TESS_TRY(out(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Result<std::string> ZipArchive::readAll(size_t i) const {
  std::string all;
  zip_stat_t st;
  if (zip_stat_index(impl_->za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size < (64u << 20))
    all.reserve(st.size);
  Status s = read(i, [&](std::string_view piece) {
    all.append(piece);
    return Status{};
  });
  if (!s) return s.error();
  return all;
}

std::string slashName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace tess
