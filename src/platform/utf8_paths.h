#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

/// The path that UTF-8 text names. Paths made from text go through here: on Windows, a
/// std::filesystem::path made from a std::string reads it byte by byte, so a folder named
/// 数据 would become "æ°æ®".
std::filesystem::path pathFromUtf8(std::string_view utf8);

/// The path as UTF-8 text.
std::string utf8FromPath(const std::filesystem::path& path);

/// The program's arguments as UTF-8, argv[0] first. Windows hands main() its arguments in
/// the system's ANSI code page, so there they are read again from the wide command line.
std::vector<std::string> commandLineArgs(int argc, char** argv);

/// Opens a file as std::fopen does (`mode` as there: "rb", "wb", "w+b", "ab"), with a path of
/// any characters and a handle that child processes do not inherit. nullptr with errno set on
/// failure.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

}  // namespace tess
