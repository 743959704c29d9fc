#pragma once

#include <string>
#include <string_view>

namespace tess {

/// A record id: `prefix`, "-" and the current time in nanoseconds since 1970 ("sc-1738339199123456700").
/// The numbers handed out by one process are strictly increasing, even within one clock tick.
std::string newID(std::string_view prefix);

}  // namespace tess
