#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/embedded.h"

namespace tess::test {

/// An EmbeddedTree over files given in a test, standing in for a tree built into the program.
class TestTree {
 public:
  /// `files` maps "/"-separated paths to their bytes.
  explicit TestTree(std::map<std::string, std::string> files);
  /// The same from a braced list of {path, bytes} pairs.
  TestTree(std::initializer_list<std::pair<const std::string, std::string>> files)
      : TestTree(std::map<std::string, std::string>(files)) {}
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  /// The tree; valid as long as this object lives.
  const EmbeddedTree& tree() const { return tree_; }

 private:
  std::map<std::string, std::string> files_;
  std::vector<EmbeddedFile> entries_;
  EmbeddedTree tree_{};
};

}  // namespace tess::test
