#include "support/test_tree.h"

namespace tess::test {

TestTree::TestTree(std::map<std::string, std::string> files) : files_(std::move(files)) {
  // std::map iterates in sorted order, as EmbeddedTree requires.
  for (const auto& [path, data] : files_) entries_.push_back({path, data});
  tree_ = EmbeddedTree{entries_.data(), entries_.size()};
}

}  // namespace tess::test
