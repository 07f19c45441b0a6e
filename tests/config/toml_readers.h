// Two independent readers of a rendered configuration: toml++ (the program's own reader)
// and python3's tomllib, whose result comes back as JSON and is decoded through the same
// record decoder, so that both can be compared with the record that was rendered.
#pragma once

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "config/decode.h"
#include "proc/proc.h"
#include "support/temp_tree.h"

namespace tarnwick::config::testing {

// Converts a tomllib document to JSON; non-finite floats as {"__float__": "inf"}.
inline constexpr const char* kTomllibToJson = R"py(
import json, math, sys, tomllib
def fix(v):
    if isinstance(v, float) and not math.isfinite(v):
        return {"__float__": repr(v)}
    if isinstance(v, dict):
        return {k: fix(x) for k, x in v.items()}
    if isinstance(v, list):
        return [fix(x) for x in v]
    return v
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump(fix(doc), f, ensure_ascii=False)
)py";

/// Runs python3's tomllib over each file, writing file + ".json"; false when it failed.
inline bool runTomllib(const std::vector<std::string>& files) {
  proc::Cmd c;
  c.Path = "python3";
  c.Args = {"-c", kTomllibToJson};
  c.Args.insert(c.Args.end(), files.begin(), files.end());
  c.Stdout = proc::Stdio::kNull;
  c.Stderr = proc::Stdio::kInherit;
  if (!proc::Start(c)) return false;
  auto st = c.Process->Wait(base::Context());
  return st && st->Success();
}

inline std::unique_ptr<toml::node> jsonToToml(const nlohmann::json& v);

inline toml::table jsonObjectToToml(const nlohmann::json& obj) {
  toml::table t;
  for (const auto& [k, v] : obj.items()) t.insert(k, std::move(*jsonToToml(v)));
  return t;
}

inline std::unique_ptr<toml::node> jsonToToml(const nlohmann::json& v) {
  if (v.is_object() && v.size() == 1 && v.contains("__float__")) {
    std::string f = v["__float__"];
    double d = f == "nan"   ? std::numeric_limits<double>::quiet_NaN()
               : f == "inf" ? std::numeric_limits<double>::infinity()
                            : -std::numeric_limits<double>::infinity();
    return std::make_unique<toml::value<double>>(d);
  }
  if (v.is_object()) return std::make_unique<toml::table>(jsonObjectToToml(v));
  if (v.is_array()) {
    auto arr = std::make_unique<toml::array>();
    for (const auto& e : v) arr->push_back(std::move(*jsonToToml(e)));
    return arr;
  }
  if (v.is_string()) return std::make_unique<toml::value<std::string>>(v.get<std::string>());
  if (v.is_boolean()) return std::make_unique<toml::value<bool>>(v.get<bool>());
  if (v.is_number_float()) return std::make_unique<toml::value<double>>(v.get<double>());
  return std::make_unique<toml::value<int64_t>>(v.get<int64_t>());
}

/// The record the text decodes to with toml++ over the defaults; the failure as text.
inline std::expected<Config, std::string> readWithToml(std::string_view text) {
  auto t = ParseTOML(text, "rendered");
  if (!t) return std::unexpected(t.error().message());
  Config c = Default();
  if (auto st = DecodeTOML(*t, c); !st) return std::unexpected(st.error().message());
  return c;
}

/// The record that tomllib's reading of file + ".json" decodes to over the defaults.
inline std::expected<Config, std::string> readTomllibJson(const std::string& file) {
  std::string json = tarnwick::testing::TempTree::read(file + ".json");
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("tomllib output is not JSON: " + json);
  Config c = Default();
  if (auto st = DecodeTOML(jsonObjectToToml(doc), c); !st) {
    return std::unexpected(st.error().message());
  }
  return c;
}

}  // namespace tarnwick::config::testing
