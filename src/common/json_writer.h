// JSON text as clients receive it: one tab per level, object members in the order they were added
// (records in their field order, maps sorted by key), and <, >, & written as \u003c, \u003e, \u0026
// so that a body is safe to embed in HTML.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace ravlen {

using Json = nlohmann::ordered_json;

// The indented text followed by one line break.
std::string WriteJsonIndented(const Json& value);

// A JSON object with the map's entries in ascending key order.
template <typename T, typename ToJson>
Json SortedObject(const std::map<std::string, T>& entries, ToJson&& to_json) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) object[key] = to_json(value);
  return object;
}

// The same for entries that are JSON already.
inline Json SortedObject(const std::map<std::string, Json>& entries) {
  return SortedObject(entries, [](const Json& value) -> const Json& { return value; });
}

}  // namespace ravlen
