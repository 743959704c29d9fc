#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

/// A ZIP archive made by the project's writer holding `entries` (name, bytes) in that order.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries);

/// Every entry of a ZIP archive as name -> bytes, read with the project's reader; a damaged
/// archive fails the calling test.
std::map<std::string, std::string> unzipAll(const std::string& zip);

/// Changes the checksum that the central directory gives for entry `name`, so that reading
/// the entry fails its check.
void breakChecksum(std::string& zip, const std::string& name);

/// Every file below `dir` (hidden ones included) as "/"-separated path -> bytes.
std::map<std::string, std::string> treeBytes(const std::filesystem::path& dir);

/// Runs `cmd` through the shell; its exit status and combined output.
std::pair<int, std::string> runShell(const std::string& cmd);

}  // namespace tess::test
