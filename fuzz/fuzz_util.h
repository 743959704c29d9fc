#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/data_protection.h"
#include "store/store.h"

namespace tess::fuzz {

/// The fuzzer's bytes as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Stops the fuzzer with a message: libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// A data directory of its own for the life of the fuzzer process, removed at exit.
inline const std::filesystem::path& scratchDir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tess-fuzz-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) fail("mkdtemp");
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

/// A store over a fresh data directory below the scratch folder (filled from the built-in
/// library); its key file lives in the scratch folder so that the user's own key is untouched.
inline std::unique_ptr<Store> openScratchStore(const std::string& name) {
  std::filesystem::path dir = scratchDir() / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  StoreOptions opts;
  opts.protector = newDataProtector(scratchDir() / "key");
  auto s = newStore(dir, opts);
  if (!s.ok()) fail("open the scratch store");
  return std::move(*s);
}

}  // namespace tess::fuzz
