#pragma once

#include <filesystem>
#include <memory>

#include "platform/data_protection.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace tess::test {

/// A data directory in a temporary folder with a key file of its own (never the user's real
/// one), opened as a Store as often as a test needs.
class StoreFixture {
 public:
  StoreFixture();

  /// The data directory (not created until a store opens it).
  std::filesystem::path dataDir() const { return tmp_.path() / "data"; }
  /// The key file that protects passwords in this fixture.
  std::filesystem::path keyFile() const { return tmp_.path() / "config" / "tessaline" / "key"; }
  /// The protector every store of this fixture uses.
  const std::shared_ptr<DataProtector>& protector() const { return protector_; }

  /// Opens the data directory with `seed` as the built-in library (null = the real one).
  Result<std::unique_ptr<Store>> open(const SeedLibrary* seed = nullptr) const;
  /// Opens the data directory and fails the calling test when that fails.
  std::unique_ptr<Store> mustOpen(const SeedLibrary* seed = nullptr) const;

 private:
  TempDir tmp_;
  std::shared_ptr<DataProtector> protector_;
};

}  // namespace tess::test
