// @-references: "@" followed by a file or folder of the workspace, an image attachment, or
// a resource of a connected MCP server, found in a prompt and read into tagged blocks
// (and image parts) for the model, with one notice for each reference that failed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::plugin {
class Host;
}

namespace tarnwick::control {

enum class RefKind { kResource = 0, kFile = 1, kImage = 2 };

struct Ref {
  RefKind kind = RefKind::kFile;
  std::string server;
  std::string uri;
  std::string path;
  std::string raw;
  bool operator==(const Ref&) const = default;
};

struct ResolvedRefs {
  /// The joined blocks as a text, or, when an image was attached, a text part followed by
  /// one image part per image.
  provider::Content content;
  std::vector<std::string> notices;
};

/// Reads references against a workspace root (empty: none, paths are taken as written)
/// and an MCP host (may be empty). Reads the file system afresh on every call.
class RefResolver {
 public:
  RefResolver(std::string root, std::shared_ptr<plugin::Host> host)
      : root_(std::move(root)), host_(std::move(host)) {}

  ResolvedRefs ResolveRefs(const base::Context& ctx, std::string_view prompt) const;
  bool HasRefs(std::string_view text) const { return !detectRefs(text).empty(); }
  std::vector<Ref> detectRefs(std::string_view text) const;

 private:
  bool exists(std::string_view token) const;
  std::string root_;
  std::shared_ptr<plugin::Host> host_;
};

/// The tokens after each "@": unique, in order, trailing . , ; ! ? ) ] } removed.
std::vector<std::string> parseRefTokens(std::string_view text);

/// The path of a reference against the root: (resolved, absolute root, accepted). A path
/// with a single leading "/" outside the root is taken relative to the root.
struct AbsRef {
  std::string path;
  std::string root;
  bool ok = false;
};
AbsRef resolveAbsRef(std::string_view path, std::string_view root);

/// The content of a file or folder reference, and whether it was a folder.
std::expected<std::pair<std::string, bool>, base::Error> readFileRef(std::string_view path,
                                                                     std::string_view root);

/// The image type of content by sniffing, else by the name's extension; "" for none.
std::string imageMime(std::string_view data, std::string_view name);

/// "@path" for a line that is only the path of an existing file (quotes allowed).
std::pair<std::string, bool> FileRefLine(std::string_view line);
/// "@path" for a line led by a slash path naming a file under root (position dropped).
std::pair<std::string, bool> SlashPathLineRef(std::string_view line, std::string_view root);
/// Whether a line begins with a slash path rather than a slash command.
bool SlashPathLikeLine(std::string_view line);
std::vector<std::string> pathTokenCandidates(std::string_view token);

}  // namespace tarnwick::control
