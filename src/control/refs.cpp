/*
 * Finds "@" references in a prompt and turns each into content for the model. Each token after an
 * "@" becomes a resource of a connected server when the text before its first colon names one of
 * the host's servers, otherwise an image attachment or a file or folder when the path exists.
 * resolveAbsRef maps every path against the workspace root and decides whether the result stays
 * inside it. ResolveRefs reads each reference in prompt order into a tagged block or an image
 * part, and records a notice for each one that fails without stopping the others. The line helpers
 * tell a pasted path apart from a slash command.
 */
#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "control/control_internal.h"
#include "control/image.h"
#include "fileutil/path.h"
#include "plugin/host.h"

namespace tarnwick::control {

namespace {

// Trimmed from the end of a token, so "see @notes.txt." names notes.txt.
constexpr std::string_view kTrailingPunct = ".,;!?)]}";
constexpr std::string_view kAttachmentPrefix = ".tarnwick/attachments/";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trimQuotes(std::string_view s) {
  constexpr std::string_view kQuotes = "\"'";
  while (!s.empty() && kQuotes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return trimRight(s, kQuotes);
}

// stat follows symlinks. fileOnly rejects only directories, so a FIFO or socket still counts as
// existing.
bool pathExists(const std::string& p, bool fileOnly) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !(fileOnly && S_ISDIR(st.st_mode));
}

// With no root the path is checked as written; otherwise it must resolve inside the root and name
// a non-directory.
bool fileRefExists(std::string_view path, std::string_view root) {
  if (root.empty()) return pathExists(std::string(path), true);
  AbsRef r = resolveAbsRef(path, root);
  return r.ok && pathExists(r.path, true);
}

bool isImageAttachmentExt(std::string_view token) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole token is the
  // base name. The extension is compared with its dot and in lower case, so "shot.PNG" matches
  // ".png".
  std::string_view base = token.substr(token.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(base.substr(dot));
  for (std::string_view e :
       {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg", ".tif", ".tiff", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

void appendRefBlock(std::string& out, std::string_view kind, std::string_view attr,
                    std::string_view value, std::string_view content) {
  if (!out.empty()) out += "\n\n";
  out += "<" + std::string(kind) + " " + std::string(attr) + "=\"" + std::string(value) + "\">\n";
  out += content;
  out += "\n</" + std::string(kind) + ">";
}

// The leading slash path of a line, or "" when the line has none.
std::string leadingSlashPathToken(std::string_view line) {
  // The token ends at the first blank or '\v'. Quotes are stripped before the checks, so
  // "\"/src/a.go\"" yields /src/a.go, while a token led by "//" is never taken.
  std::string_view t = base::TrimSpace(line);
  size_t end = 0;
  while (end < t.size() && !isSpace(t[end]) && t[end] != '\v') end++;
  std::string_view tok = trimQuotes(t.substr(0, end));
  if (tok.empty() || tok[0] != '/' || tok.starts_with("//")) return "";
  return std::string(tok);
}

// The length of s without a trailing ":line[:col][:]" position, or npos when it has none.
size_t positionSuffixStart(std::string_view s) {
  size_t i = s.size();
  if (i > 0 && s[i - 1] == ':') i--;
  size_t j = i;
  while (j > 0 && isDigit(s[j - 1])) j--;
  if (j == i || j == 0 || s[j - 1] != ':') return std::string_view::npos;
  size_t k = j - 1;
  size_t m = k;
  while (m > 0 && isDigit(s[m - 1])) m--;
  if (m < k && m > 0 && s[m - 1] == ':') k = m - 1;
  return k;
}

}  // namespace

// Each '@' starts its own token, even one inside another token: "@a@b" yields "a@b" and then "b".
// Empty tokens are dropped, and a repeated token is kept only at its first position.
std::vector<std::string> parseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '@') continue;
    size_t end = i + 1;
    while (end < text.size() && !isSpace(text[end])) end++;
    std::string_view tok = trimRight(text.substr(i + 1, end - i - 1), kTrailingPunct);
    if (!tok.empty() && seen.insert(std::string(tok)).second) out.emplace_back(tok);
  }
  return out;
}

AbsRef resolveAbsRef(std::string_view path, std::string_view root) {
  // No root means no confinement, so the path is accepted unchanged.
  if (root.empty()) return {std::string(path), "", true};
  auto absRoot = fileutil::AbsPath(root);
  if (!absRoot) return {std::string(path), "", false};
  const std::string& r = *absRoot;
  auto inside = [&](const std::string& p) {
    // The separator check keeps "/work2" from counting as inside "/work"; a root of "/" contains
    // every absolute path.
    return p == r || (p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/'));
  };
  std::string cleaned = fileutil::CleanPath(path);
  std::string resolved;
  // A path led by "//" keeps its cleaned absolute form even outside the root. The final inside()
  // check then marks it not ok, as it does for any relative path whose ".." climbs out.
  if (path.starts_with("/") && (inside(cleaned) || path.starts_with("//"))) {
    resolved = cleaned;
  } else {
    // A path led by one "/" that is not under the root names a file of the workspace
    // (/src/app.go is the root's src/app.go), as does every relative path.
    resolved = fileutil::JoinPath(r, cleaned);
  }
  return {resolved, r, inside(resolved)};
}

bool RefResolver::exists(std::string_view token) const {
  // Unlike fileRefExists, directories count here, so @src/ can list a folder.
  if (root_.empty()) return pathExists(std::string(token), false);
  AbsRef r = resolveAbsRef(token, root_);
  return r.ok && pathExists(r.path, false);
}

std::vector<Ref> RefResolver::detectRefs(std::string_view text) const {
  // Server names are fetched once per call. With no host, no token can become a resource.
  std::vector<std::string> servers = host_ ? host_->ServerNames() : std::vector<std::string>{};
  std::vector<Ref> out;
  for (const std::string& tok : parseRefTokens(text)) {
    size_t colon = tok.find(':');
    // A resource needs a non-empty server name and a non-empty URI. It is chosen before any file
    // check, so "srv:x" with a matching server is a resource even if such a file exists.
    if (colon != std::string::npos && colon > 0 && colon + 1 < tok.size() &&
        std::find(servers.begin(), servers.end(), tok.substr(0, colon)) != servers.end()) {
      out.push_back(Ref{RefKind::kResource, tok.substr(0, colon), tok.substr(colon + 1), "", tok});
      continue;
    }
    std::string slashed = tok;
    // Backslashes are normalised only for the attachment-prefix and extension test; existence and
    // the stored path use the token as typed.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (!exists(tok)) continue;
    bool image = slashed.starts_with(kAttachmentPrefix) && isImageAttachmentExt(slashed);
    out.push_back(Ref{image ? RefKind::kImage : RefKind::kFile, "", "", tok, tok});
  }
  return out;
}

ResolvedRefs RefResolver::ResolveRefs(const base::Context& ctx, std::string_view prompt) const {
  std::string text;
  std::vector<provider::ContentPart> images;
  ResolvedRefs out;
  auto notice = [&](const Ref& r, const base::Error& e) {
    out.notices.push_back("@" + r.raw + " — " + e.message());
  };
  for (const Ref& r : detectRefs(prompt)) {
    switch (r.kind) {
      case RefKind::kResource: {
        // host_ is non-null here, because a kResource ref arises only when host_ supplied server
        // names.
        auto got = host_->ReadResource(ctx, r.server, r.uri);
        if (!got) {
          notice(r, got.error());
        } else {
          appendRefBlock(text, "resource", "ref", "@" + r.raw, *got);
        }
        break;
      }
      case RefKind::kFile: {
        auto got = readFileRef(r.path, root_);
        if (!got) {
          notice(r, got.error());
        } else {
          appendRefBlock(text, got->second ? "dir" : "file", "path", r.path, got->first);
        }
        break;
      }
      case RefKind::kImage: {
        auto url = ImageDataURL(r.path);
        if (!url) {
          notice(r, url.error());
        } else {
          images.push_back(provider::ContentPart{"image_url", "", provider::ImageURL{*url, ""}});
        }
        break;
      }
    }
  }
  // Without images the content is plain text. Otherwise a text part, possibly empty, comes first,
  // followed by the images in prompt order.
  if (images.empty()) {
    out.content = provider::Content(std::move(text));
    return out;
  }
  std::vector<provider::ContentPart> parts{
      provider::ContentPart{"text", std::move(text), std::nullopt}};
  parts.insert(parts.end(), images.begin(), images.end());
  out.content = provider::Content(std::move(parts));
  return out;
}

std::pair<std::string, bool> FileRefLine(std::string_view line) {
  // The whole trimmed line, quotes removed, must name an existing non-directory. The path is
  // checked as written, with no workspace root.
  std::string path(trimQuotes(base::TrimSpace(line)));
  if (path.empty() || !pathExists(path, true)) return {"", false};
  return {"@" + path, true};
}

// Worked example: "/src/a.go:12:3," gives ["/src/a.go:12:3", "/src/a.go"], with the full form
// tried first so that a file name containing colons still matches.
std::vector<std::string> pathTokenCandidates(std::string_view token) {
  std::string_view t = trimRight(trimQuotes(token), kTrailingPunct);
  if (t.empty()) return {};
  std::vector<std::string> out{std::string(t)};
  size_t cut = positionSuffixStart(t);
  if (cut != std::string_view::npos) out.emplace_back(t.substr(0, cut));
  return out;
}

std::pair<std::string, bool> SlashPathLineRef(std::string_view line, std::string_view root) {
  std::string tok = leadingSlashPathToken(line);
  if (tok.empty()) return {"", false};
  // The first candidate that exists as a file under the root wins, so the reference keeps only the
  // part that names it.
  for (const std::string& c : pathTokenCandidates(tok)) {
    if (fileRefExists(c, root)) return {"@" + c, true};
  }
  return {"", false};
}

bool SlashPathLikeLine(std::string_view line) {
  std::string tok = leadingSlashPathToken(line);
  if (tok.empty()) return false;
  for (const std::string& c : pathTokenCandidates(tok)) {
    // No file-system check is made: "/src/a.go" looks like a path because of its second slash,
    // whereas "/help" does not.
    if (c.find('/', 1) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnwick::control
