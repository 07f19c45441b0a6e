/*
 * Turns a tool schema into one fixed text, so that equal schemas compare equal byte for byte.
 * CanonicalizeSchema parses the text, canonicalize walks the value depth first, and sortList
 * orders the "required" and "dependentRequired" lists before the value is encoded compactly again.
 */
#include "provider/schema.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tarnwick::provider {

namespace {

// Stable sort of a list by the compact JSON text of each element.
void sortList(nlohmann::json& list) {
  std::vector<std::pair<std::string, nlohmann::json>> keyed;
  keyed.reserve(list.size());
  // Each element is moved out, leaving the list full of nulls until it is replaced at the end;
  // ["b","a"] is keyed as "\"b\"" and "\"a\"" and comes out ["a","b"].
  for (auto& e : list) keyed.emplace_back(base::JsonEncode(e), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json out = nlohmann::json::array();
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  list = std::move(out);
}

void canonicalize(nlohmann::json& v) {
  if (v.is_array()) {
    for (auto& e : v) canonicalize(e);
    return;
  }
  if (!v.is_object()) return;
  // Members are canonicalized before any list is sorted, so a nested element's sort key is already
  // its canonical text.
  for (auto& [k, member] : v.items()) canonicalize(member);
  for (const char* key : {"required", "dependentRequired"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_array()) sortList(*it);
  }
  // The object form maps each name to a list, and each such list is sorted on its own.
  auto dep = v.find("dependentRequired");
  if (dep != v.end() && dep->is_object()) {
    for (auto& [k, member] : dep->items()) {
      if (member.is_array()) sortList(member);
    }
  }
}

}  // namespace

std::string CanonicalizeSchema(std::string_view schema) {
  if (schema.empty()) return R"({"type":"object"})";
  auto parsed = base::ParseJson(schema);
  // Text that does not parse is returned unchanged rather than failing.
  if (!parsed) return std::string(schema);
  nlohmann::json v = std::move(*parsed);
  canonicalize(v);
  // Floats are written in their shortest form (1.0 becomes 1), integers as they are.
  return base::JsonEncode(v);
}

}  // namespace tarnwick::provider
