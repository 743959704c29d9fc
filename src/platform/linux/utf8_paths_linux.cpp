#include <string>

#include "platform/utf8_paths.h"

namespace tess {

// Paths on Linux are bytes, and the program's text is UTF-8: nothing to convert.
std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string utf8FromPath(const std::filesystem::path& path) { return path.string(); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
  // "e" is glibc's close-on-exec flag.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

}  // namespace tess
