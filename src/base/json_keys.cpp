#include "base/json_keys.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::base {
namespace {

bool hasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool objectHasCaseVariants(const nlohmann::json& obj) {
  // Keys without an upper-case letter are their own folded form, so they all differ.
  bool anyUpper = false;
  for (auto it = obj.begin(); it != obj.end() && !anyUpper; ++it) anyUpper = hasUpper(it.key());
  if (!anyUpper) return false;
  std::unordered_set<std::string> folded;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!folded.insert(AsciiLower(it.key())).second) return true;
  }
  return false;
}

// Walks with an explicit stack: the value comes from outside.
bool hasCaseVariantKeys(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (!v.is_structured()) continue;
    if (v.is_object() && objectHasCaseVariants(v)) return true;
    for (const auto& e : v) pending.push_back(&e);
  }
  return false;
}

// Of each group of keys that differ only in case, keeps the one whose last occurrence
// comes last in the text (order: every key as it was read).
void keepLastOfEachCase(nlohmann::json& obj, const std::vector<std::string>& order) {
  std::unordered_map<std::string, const std::string*> winner;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto [w, fresh] = winner.try_emplace(AsciiLower(*it), &*it);
    if (!fresh && *w->second != *it) obj.erase(*it);
  }
}

// The parsed map no longer knows the order of its keys, so the text is read once more
// with a callback that sees every key as it comes.
std::expected<nlohmann::json, Error> parseKeepingLastCase(std::string_view text) {
  std::string clean = ValidUTF8(text) ? std::string() : SanitizeUTF8(text);
  std::string_view input = clean.empty() ? text : std::string_view(clean);
  std::vector<std::vector<std::string>> keys;  // the keys read so far of each open object
  nlohmann::json::parser_callback_t cb = [&keys](int, nlohmann::json::parse_event_t event,
                                                 nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      keys.emplace_back();
    } else if (event == Event::key && !keys.empty()) {
      keys.back().push_back(parsed.get<std::string>());
    } else if (event == Event::object_end && !keys.empty()) {
      keepLastOfEachCase(parsed, keys.back());
      keys.pop_back();
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(input, cb, /*allow_exceptions=*/false);
  // Only an escaped lone surrogate, which the first reading repairs, gets here.
  if (v.is_discarded()) {
    return Fail(NewError("invalid JSON: keys that differ only in case next to a lone surrogate"));
  }
  return v;
}

}  // namespace

std::expected<nlohmann::json, Error> ParseJsonFields(std::string_view text) {
  auto v = ParseJson(text);
  if (!v || !hasCaseVariantKeys(*v)) return v;
  return parseKeepingLastCase(text);
}

const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  std::string want = AsciiLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == want.size() && AsciiLower(it.key()) == want) return &*it;
  }
  return nullptr;
}

}  // namespace tarnwick::base
