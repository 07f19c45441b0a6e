/*
 * Finds the credentials file paths from the environment, records the device and inode of each that
 * exists as a regular file, and answers whether a later stat or path has one of those identities.
 * A match yields a refusal error whose private type lets IsCredentialsRefusal recognise it. Now()
 * takes the snapshot, so Holds and HoldsPath only see files present at that moment.
 */
#include "fileutil/credentials.h"

#include <algorithm>

#include "base/env.h"
#include "fileutil/path.h"

namespace tarnwick::fileutil {
namespace {

class CredentialsError final : public base::ErrorData {
 public:
  std::string message() const override { return "the credentials file is not readable by tools"; }
};

}  // namespace

std::vector<std::string> CredentialFilePaths() {
  std::string xdg = base::env::ProcessGet("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through to HOME.
  if (IsAbsPath(xdg)) return {JoinPath(CleanPath(xdg), "tarnwick/credentials")};
  std::string home = base::env::ProcessGet("HOME");
  if (IsAbsPath(home)) return {JoinPath(CleanPath(home), ".config/tarnwick/credentials")};
  return {".env"};
}

CredentialFiles CredentialFiles::Now() {
  CredentialFiles files;
  for (const std::string& path : CredentialFilePaths()) {
    struct stat st {};
    // stat follows links, so the target's identity is recorded; a missing path or a non-regular
    // file adds nothing.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.ids_.emplace_back(st.st_dev, st.st_ino);
    }
  }
  return files;
}

bool CredentialFiles::Holds(const struct stat& st) const {
  return std::find(ids_.begin(), ids_.end(), std::pair{st.st_dev, st.st_ino}) != ids_.end();
}

bool CredentialFiles::HoldsPath(const std::string& path) const {
  // With no credential file present, the stat is skipped.
  if (ids_.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && Holds(st);
}

base::Error CredentialsRefusal() { return base::MakeError<CredentialsError>(); }

bool IsCredentialsRefusal(const base::Error& err) {
  return base::As<CredentialsError>(err) != nullptr;
}

base::Status RefuseCredentialPath(const std::string& path) {
  if (CredentialFiles::Now().HoldsPath(path)) return base::Fail(CredentialsRefusal());
  return {};
}

}  // namespace tarnwick::fileutil
