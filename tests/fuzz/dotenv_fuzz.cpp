// Dotenv files: whatever a project's .env holds, it never sets a name a project may not set,
// an untrusted project's sets only the names the configuration uses, and nothing it holds
// overrides a variable already set.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/dotenv.h"
#include "fuzz.h"

namespace tarnwick::fuzz {
namespace {

std::vector<std::string> environ() { return base::env::Environ(); }

std::string keyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Loads the file as source and checks what it set, then unsets it again.
void load(const std::string& path, config::DotEnvSource source, const config::VarNames& named) {
  std::vector<std::string> before = environ();
  std::set<std::string> had;
  for (const std::string& e : before) had.insert(keyOf(e));
  config::loadDotEnvFile(path, source, named);
  for (const std::string& e : environ()) {
    std::string key = keyOf(e);
    if (had.count(key)) continue;
    Check(!config::projectDotEnvBlocked(key), "a project .env set a refused name: " + key);
    if (source == config::DotEnvSource::kUntrustedProject) {
      Check(named.count(key) > 0, "an untrusted .env set a name nobody named: " + key);
    }
    base::env::Unset(key);
  }
  Check(environ() == before, "a .env changed a variable that was already set");
}

}  // namespace

void FuzzDotEnv(std::string_view data) {
  static const std::string path = [] {
    std::string p = "/tmp/tw-dotenv-fuzz-" + std::to_string(::getpid());
    return p;
  }();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  base::env::Set("TW_FUZZ_PRESET", "kept");
  load(path, config::DotEnvSource::kTrustedProject, {});
  load(path, config::DotEnvSource::kUntrustedProject,
       {"OPENAI_API_KEY", "A", "HOME", "LD_PRELOAD"});
  ::unlink(path.c_str());
}

}  // namespace tarnwick::fuzz
