#pragma once
// What the record encoders share: keys in declaration order, absent values as
// null, arrays of records through their own encoder.
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <vector>

namespace app_lib {

using json = nlohmann::ordered_json;

// The value, or null when absent; `enc` encodes a record.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
template <class T>
json or_null(const std::optional<T>& v, std::type_identity_t<json (*)(const T&)> enc) {
  return v ? enc(*v) : json(nullptr);
}

// Each record through `enc` (one of the `encode` overloads).
template <class T>
json array_of(const std::vector<T>& items, std::type_identity_t<json (*)(const T&)> enc) {
  json a = json::array();
  for (const T& it : items) a.push_back(enc(it));
  return a;
}

}  // namespace app_lib
