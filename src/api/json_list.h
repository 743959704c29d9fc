#pragma once

#include <vector>

#include "core/json.h"

namespace tess {

/// A list of records as a JSON array for an answer: [] when empty, where the record files
/// write null, because the page iterates the answer directly.
template <typename T>
Json jsonArray(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(toJson(item));
  return arr;
}

}  // namespace tess
