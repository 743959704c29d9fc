#pragma once

namespace tess {

/// The program's version (also the self-update's current version).
inline constexpr const char* kVersion = "1.4.8";
/// The display name: dialog titles, the tray tooltip, the page's meta.
inline constexpr const char* kDisplayName = "Tessaline 青梭";

}  // namespace tess
