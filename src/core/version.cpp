#include "core/version.h"

namespace tess {

// Nothing else may live in this file: an executable that defines kVersion itself must not
// need anything from it.
const char* const kVersion = "1.4.8";

}  // namespace tess
