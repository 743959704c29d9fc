/*
 * Opens stores over the fixture's temporary data directory. Every open hands the store the one
 * protector built from the fixture's own key file, so reopening sees the same key.
 */
#include "support/store_fixture.h"

#include <gtest/gtest.h>

namespace tess::test {

StoreFixture::StoreFixture() : protector_(newDataProtector(keyFile())) {}

Result<std::unique_ptr<Store>> StoreFixture::open(const SeedLibrary* seed) const {
  StoreOptions opts;
  opts.protector = protector_;
  opts.seed = seed;
  return newStore(dataDir(), opts);
}

std::unique_ptr<Store> StoreFixture::mustOpen(const SeedLibrary* seed) const {
  Result<std::unique_ptr<Store>> s = open(seed);
  if (!s) {
    // The failure is non-fatal and null is returned, so callers must check the pointer before
    // using it.
    ADD_FAILURE() << "NewStore: " << s.error().message;
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace tess::test
