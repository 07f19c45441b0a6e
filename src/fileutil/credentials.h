// The program's own API keys are kept from its tools: a file tool that would hand the
// credentials file's bytes to the model (reading, searching, editing it) refuses instead,
// whatever the path's spelling. The file is recognised by identity (device and inode of
// the file a path finally names, or of an opened descriptor), so links, "..", hard links
// and /proc/self/root lead to the same refusal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::fileutil {

/// The files that hold the program's keys: the credentials file of the user directory
/// ($XDG_CONFIG_HOME/tarnwick/credentials for an absolute XDG_CONFIG_HOME, else
/// $HOME/.config/tarnwick/credentials for an absolute HOME); when neither is known, the
/// working directory's ".env", where the setup wizard then writes the keys. Read from the
/// process environment at each call.
std::vector<std::string> CredentialFilePaths();

/// The identities of the credential files that exist at the moment of the call. One
/// value serves a whole search; take a new one per tool call.
class CredentialFiles {
 public:
  static CredentialFiles Now();
  /// Whether st (from fstat of an opened file, or stat of a path) is one of them.
  bool Holds(const struct stat& st) const;
  /// Whether path, with every link followed, names one of them; false when it cannot be
  /// examined.
  bool HoldsPath(const std::string& path) const;
  bool Empty() const { return ids_.empty(); }

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

/// "the credentials file is not readable by tools": a complete text, passed on unwrapped.
base::Error CredentialsRefusal();
/// True for CredentialsRefusal anywhere in err's chain.
bool IsCredentialsRefusal(const base::Error& err);

/// The refusal when path names a credential file now, else nothing.
base::Status RefuseCredentialPath(const std::string& path);

}  // namespace tarnwick::fileutil
