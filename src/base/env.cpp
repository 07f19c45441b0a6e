#include "base/env.h"

#include <map>
#include <mutex>
#include <set>

extern char** environ;

namespace tarnwick::base::env {

namespace {

struct Vars {
  std::mutex mu;  // a plain mutex: readers of a reader-preferring lock can starve writers
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> fromFile;     // values a dotenv file supplied
  std::set<std::string, std::less<>> programOnly;  // names left out of Environ()
};

void forget(std::set<std::string, std::less<>>& names, std::string_view key) {
  if (auto it = names.find(key); it != names.end()) names.erase(it);
}

bool validKey(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// Seeded on first use (a function-local static is initialised exactly once, even when
// several threads get here together). For a name listed twice the first entry wins, as
// getenv finds it.
Vars& vars() {
  static Vars* v = [] {
    auto* seeded = new Vars;  // never destroyed: threads may still read it during exit
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      seeded->values.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return seeded;
  }();
  return *v;
}

// Sets key unless it is set, with its marks, in one step.
bool insertIfAbsent(std::string_view key, std::string_view value, bool fromFile,
                    bool programOnly) {
  if (!validKey(key) || value.find('\0') != std::string_view::npos) return false;
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  if (!v.values.emplace(std::string(key), std::string(value)).second) return false;
  if (fromFile) v.fromFile.emplace(key);
  if (programOnly) v.programOnly.emplace(key);
  return true;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view key) {
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  auto it = v.values.find(key);
  if (it == v.values.end()) return std::nullopt;
  return it->second;
}

std::string Get(std::string_view key) { return Lookup(key).value_or(std::string()); }

void Set(std::string_view key, std::string_view value) {
  if (!validKey(key) || value.find('\0') != std::string_view::npos) return;
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  v.values.insert_or_assign(std::string(key), std::string(value));
  forget(v.fromFile, key);
}

bool SetIfAbsent(std::string_view key, std::string_view value) {
  return insertIfAbsent(key, value, false, false);
}

void Unset(std::string_view key) {
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  if (auto it = v.values.find(key); it != v.values.end()) v.values.erase(it);
  forget(v.fromFile, key);
}

bool SetIfAbsentFromFile(std::string_view key, std::string_view value, bool programOnly) {
  return insertIfAbsent(key, value, true, programOnly);
}

void KeepFromChildren(std::string_view key) {
  if (!validKey(key)) return;
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  v.programOnly.emplace(key);
}

bool KeptFromChildren(std::string_view key) {
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  return v.programOnly.contains(key);
}

std::optional<std::string> ProcessLookup(std::string_view key) {
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  auto it = v.values.find(key);
  if (it == v.values.end() || v.fromFile.contains(key)) return std::nullopt;
  return it->second;
}

std::string ProcessGet(std::string_view key) { return ProcessLookup(key).value_or(std::string()); }

std::vector<std::string> Environ() {
  Vars& v = vars();
  std::lock_guard lock(v.mu);
  std::vector<std::string> out;
  out.reserve(v.values.size());
  for (const auto& [key, value] : v.values) {
    if (!v.programOnly.contains(key)) out.push_back(key + "=" + value);
  }
  return out;
}

}  // namespace tarnwick::base::env
