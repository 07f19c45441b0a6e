// What a load knew about the files behind a record, kept with the record so that a save can
// write a project file back without pinning values that came from elsewhere, and can refuse
// to overwrite a file that did not decode.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The keys one file gave, as a tree: every key with the keys of its table below it. For
/// an array of tables the children are the "name" values of its tables.
struct KeyTree {
  std::map<std::string, KeyTree, std::less<>> keys;

  bool has(std::string_view key) const { return keys.find(key) != keys.end(); }
  /// The subtree of key, or nullptr when the file did not give it.
  const KeyTree* sub(std::string_view key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
};

/// One TOML file a load read.
struct TracedFile {
  std::string path;       // absolute and cleaned (as given when the working dir is unknown)
  KeyTree given;          // the keys the file gave, the trust gate's held-back ones included
  bool heldBack = false;  // the record's HeldBackValues came from this file
};

/// The trace of one load, shared by every copy of the record it returned.
struct LoadTrace {
  std::vector<TracedFile> files;
  Config baseline;            // the record as the load returned it
  std::string undecodedPath;  // a file LoadForEdit could not decode (absolute and cleaned)
  base::Error undecodedError;

  /// The traced file at path (compared absolute and cleaned), or nullptr.
  const TracedFile* file(std::string_view path) const;
};

/// path made absolute and cleaned; only cleaned when the working directory is unknown.
std::string comparablePath(std::string_view path);

/// Attaches a trace of files to cfg, with cfg itself as the baseline.
void attachTrace(Config& cfg, std::vector<TracedFile> files, std::string undecodedPath = {},
                 base::Error undecodedError = {});

}  // namespace tarnwick::config
