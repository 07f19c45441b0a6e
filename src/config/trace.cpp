/*
 * Normalises paths for comparison and records what a load read. attachTrace bundles the traced
 * files into a new shared LoadTrace whose baseline is a copy of the record. LoadTrace::file then
 * finds a file by normalising only the query, so stored paths must already be absolute and
 * cleaned.
 */
#include "config/trace.h"

#include <memory>

#include "fileutil/path.h"

namespace tarnwick::config {

// AbsPath failing (no known working directory) falls back to cleaning alone, so a relative input
// stays relative.
std::string comparablePath(std::string_view path) {
  auto abs = fileutil::AbsPath(path);
  return abs ? *abs : fileutil::CleanPath(path);
}

// Linear scan; the first entry whose stored path equals the normalised query wins.
const TracedFile* LoadTrace::file(std::string_view path) const {
  std::string want = comparablePath(path);
  for (const TracedFile& f : files) {
    if (f.path == want) return &f;
  }
  return nullptr;
}

void attachTrace(Config& cfg, std::vector<TracedFile> files, std::string undecodedPath,
                 base::Error undecodedError) {
  auto trace = std::make_shared<LoadTrace>();
  trace->files = std::move(files);
  // Dropped before the copy so the baseline holds no pointer to an earlier trace, which would
  // otherwise stay alive inside the new one.
  cfg.Origin.trace.reset();
  trace->baseline = cfg;
  trace->undecodedPath = std::move(undecodedPath);
  trace->undecodedError = std::move(undecodedError);
  cfg.Origin.trace = std::move(trace);
}

}  // namespace tarnwick::config
