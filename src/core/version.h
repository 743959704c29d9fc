#pragma once

namespace tess {

/// The program's version (also the self-update's current version). Defined alone in
/// version.cpp, so that a build of the program with another version (the self-update's
/// end-to-end test) links its own definition in its place.
extern const char* const kVersion;
/// The display name: dialog titles, the tray tooltip, the page's meta.
inline constexpr const char* kDisplayName = "Tessaline 青梭";

}  // namespace tess
