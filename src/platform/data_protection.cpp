/*
 * Tells a protected stored secret from plain text by its prefix alone.
 */
#include "platform/data_protection.h"

namespace tess {

bool isProtectedSecret(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

}  // namespace tess
