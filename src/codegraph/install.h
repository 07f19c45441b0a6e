// The one-time installer of the outside code-graph program: downloads the release archive
// for this system (a mirror first, then the public release root), accepts it only when its
// SHA-256 digest equals the one built into the program, unpacks it without letting any
// entry leave the target folder, and moves it into the install folder.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::codegraph {

using LogFunc = std::function<void(std::string_view line)>;

/// What an installation downloads and checks; the defaults are the build's settings.
struct InstallSource {
  /// Expected SHA-256 (64 lower-case hex digits) by asset name.
  std::map<std::string, std::string> digests;
  /// Download roots in order of trial (mirror, public), without the version.
  std::vector<std::string> roots;
  std::chrono::milliseconds perDownload{60'000};
  /// Names the asset; empty means this system's.
  std::string asset;
};
InstallSource DefaultSource();

/// "codegraph-<system>-<processor>.<tar.gz|zip>" for this system.
std::string assetName();

/// Installs the launcher unless it is installed already; returns its path. client may be
/// empty (a default client is used) and log may be empty.
std::expected<std::string, base::Error> InstallWithClient(
    const base::Context& ctx, std::shared_ptr<platform::HttpClient> client, const LogFunc& log,
    const InstallSource& source = DefaultSource());

// Steps, exposed for tests.
std::vector<std::string> downloadBases(const std::vector<std::string>& roots);
base::Status extractTarGz(std::string_view archive, const std::string& dest);
base::Status extractZip(std::string_view archive, const std::string& dest);
std::expected<std::string, base::Error> resolveWithin(const std::string& root,
                                                      std::string_view name);
base::Status symlinkWithin(const std::string& root, const std::string& place,
                           std::string_view target);

}  // namespace tarnwick::codegraph
