#pragma once

#include "core/embedded.h"

namespace tess {

/// The web interface built into the executable: index.html, logo.svg and assets/.
extern const EmbeddedTree kWebFS;

}  // namespace tess
