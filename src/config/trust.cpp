#include "config/trust.h"

#include "base/json.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

// A trust store is a small object; anything larger is not one this program wrote.
constexpr size_t kMaxTrustFileBytes = 4 << 20;

}  // namespace

std::string TrustPath(std::string_view home) {
  std::string dir = home.empty() ? HomeDir() : std::string(home);
  if (!fileutil::IsAbsPath(dir)) return "";
  return fileutil::JoinPath(dir, ".tarnwick/trust.json");
}

std::string TrustKey(std::string_view root) {
  auto abs = fileutil::AbsPath(root);
  return abs ? *abs : std::string(root);
}

bool IsTrusted(std::string_view root, std::string_view home) {
  if (root.empty()) return false;
  std::string path = TrustPath(home);
  if (path.empty()) return false;
  auto file = fileutil::ReadRegularFile(path, kMaxTrustFileBytes);
  if (!file || file->Truncated) return false;
  auto doc = base::ParseJson(file->Text);
  if (!doc) return false;
  // The store decodes as a whole: one value of the wrong type makes it invalid.
  std::map<std::string, bool> projects;
  if (!jsonfields::Object(*doc, "trust file")) return false;
  if (!jsonfields::BoolMap(*doc, "projects", projects)) return false;
  auto it = projects.find(TrustKey(root));
  return it != projects.end() && it->second;
}

}  // namespace tarnwick::config
