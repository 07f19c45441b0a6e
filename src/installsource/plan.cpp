// Planning: deciding what a source is (URL, repository, local path or package name) and
// which install actions applying it would perform. Planning reads and fetches only; it
// writes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "installsource/install_source.h"

namespace tarnwick::installsource {

namespace {

// A local folder or a repository path is checked for this manifest name.
constexpr std::string_view kManifestName = ".mcp.json";
constexpr std::string_view kSkillFileName = "SKILL.md";
// The walk starts at level 0 for the starting path, so that path and up to three levels of
// subfolders below it are listed; anything deeper is skipped silently.
constexpr int kMaxRepoScanLevel = 3;
// A listing can name any number of folders and files, each costing a request: one scan
// makes at most this many (listings and skill file downloads together), so that no
// repository keeps a call fetching without end.
constexpr int kMaxRepoScanRequests = 1000;

// Function-local statics give the mutex and the endpoints one instance that exists from its first
// use.
std::mutex& endpointsMu() {
  static std::mutex mu;
  return mu;
}
// This returns the shared value without locking; callers must hold endpointsMu(), as the accessors
// below do.
githubEndpoints& endpoints() {
  static githubEndpoints e;
  return e;
}

// Compares ASCII letters only, ignoring their case.
bool equalFold(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

// The last element of a "/" separated path, trailing slashes ignored.
std::string lastPathElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" gives "b"; a name with no slash is returned
  // whole, and "/" gives "".
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Removes exactly the suffix that extensionOf reports: "lint.md" gives "lint".
std::string withoutExtension(std::string_view name) {
  std::string ext = extensionOf(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// Matches in any case, so "skill.md" also counts as a skill file.
bool isSkillFileName(std::string_view name) { return equalFold(name, kSkillFileName); }

// Whether a listed file is downloaded as a possible skill: a markdown file with an address.
bool downloadsSkillText(const githubContentEntry& e) {
  // Both conditions are needed: a listed entry without a download address is never fetched,
  // whatever its name.
  return !e.DownloadURL.empty() && equalFold(extensionOf(lastPathElement(e.Path)), ".md");
}

// "auto" allows both MCP and skill sources; any other kind allows only the kind it names.
bool kindAllowsMCP(const request& req) { return req.Kind == "auto" || req.Kind == "mcp"; }
bool kindAllowsSkill(const request& req) { return req.Kind == "auto" || req.Kind == "skill"; }

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Produces no actions but keeps the warnings gathered so far beside the error.
planResult failed(base::Error err, std::vector<std::string> warnings = {}) {
  return {{}, std::move(warnings), std::move(err)};
}

// Percent-encodes everything but unreserved characters (and "/" when keepSlash).
std::string escapeURLPart(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain =
        std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Go's wording of a JSON value that does not fit the listing entry record.
base::Error unmarshalError(const nlohmann::json& v) {
  // null has no case of its own and is named object.
  std::string type = v.is_array()     ? "array"
                     : v.is_string()  ? "string"
                     : v.is_number()  ? "number"
                     : v.is_boolean() ? "bool"
                                      : "object";
  return base::NewError("json: cannot unmarshal " + type +
                        " into Go value of type installsource.githubContentEntry");
}

// Missing or null fields stay empty and unknown keys are ignored. A field of another type fails
// the whole entry, with numbers named "number" and other types by the library's type name.
std::expected<githubContentEntry, base::Error> decodeEntry(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(unmarshalError(v));
  githubContentEntry e;
  std::pair<const char*, std::string*> fields[] = {
      {"name", &e.Name}, {"path", &e.Path}, {"type", &e.Type}, {"download_url", &e.DownloadURL}};
  for (auto& [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::NewError(fmt::format(
          "json: cannot unmarshal {} into Go struct field githubContentEntry.{} of type string",
          it->is_number() ? "number" : it->type_name(), key)));
    }
    *out = it->get<std::string>();
  }
  return e;
}

// A listing is an array of entries, or one entry (the listing of a file path).
std::expected<std::vector<githubContentEntry>, base::Error> decodeListing(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  // An empty array gives an empty listing.
  if (parsed->is_array()) {
    std::vector<githubContentEntry> out;
    bool ok = true;
    for (const auto& item : *parsed) {
      auto e = decodeEntry(item);
      // If any array item fails, the whole array is retried below as a single entry, which fails
      // as "cannot unmarshal array", so the item's own error is not reported.
      if (!e) {
        ok = false;
        break;
      }
      out.push_back(std::move(*e));
    }
    if (ok) return out;
  }
  auto one = decodeEntry(*parsed);
  if (!one) return base::Fail(one.error());
  return std::vector<githubContentEntry>{std::move(*one)};
}

}  // namespace

// Returns a copy taken under the lock, so callers never read the shared value while it is being
// replaced.
githubEndpoints currentGitHubEndpoints() {
  std::lock_guard lock(endpointsMu());
  return endpoints();
}

// Replaces all endpoints at once under the same lock.
void setGitHubEndpoints(githubEndpoints e) {
  std::lock_guard lock(endpointsMu());
  endpoints() = std::move(e);
}

// An explicit ref is the only branch tried; otherwise main is tried and then master, in that
// order.
std::vector<std::string> githubRepoSource::branches() const {
  if (!Ref.empty()) return {Ref};
  return {"main", "master"};
}

std::optional<githubRepoSource> parseGitHubRepoSource(std::string_view source) {
  auto u = parseURL(source);
  // Only URLs whose host matches WebHost, ignoring case, are treated as repositories.
  if (!u || !equalFold(u->Hostname, currentGitHubEndpoints().WebHost)) return std::nullopt;
  std::string_view path = u->Path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  // Splits on every '/', so an empty path gives one empty part and is refused below; a doubled
  // slash yields an empty part.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  githubRepoSource src;
  src.Owner = parts[0];
  src.Repo = parts[1];
  if (src.Repo.ends_with(".git")) src.Repo.resize(src.Repo.size() - 4);
  // The path "/o/r.git/tree/dev/skills/x" gives Owner o, Repo r, Ref dev and Path skills/x.
  // Without "tree" in the third place, extra parts are ignored and Ref and Path stay empty.
  if (parts.size() >= 4 && parts[2] == "tree") {
    src.Ref = parts[3];
    for (size_t i = 4; i < parts.size(); ++i) {
      if (!src.Path.empty()) src.Path += "/";
      src.Path += parts[i];
    }
  }
  return src;
}

bool skipSkillRepoDir(std::string_view name) {
  // Names are trimmed and lowercased before comparison, so blank names and ".GitHub" are skipped
  // as well.
  std::string n = base::AsciiLower(base::TrimSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" ||
         n == "references" || n == "node_modules";
}

// Each part is trimmed of slashes on both ends and empty parts are dropped, so {"", ".mcp.json"}
// gives ".mcp.json" and {"/api/", "repos"} gives "api/repos", with no leading slash.
std::string joinURLPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

planResult installSourceTool::plan(const base::Context& ctx, const request& req) const {
  // URLs are planned first. For anything else a failed stat leads to a package install, and only
  // when the kind allows MCP and the source looks like a package name.
  if (isURL(req.Source)) return planURL(ctx, req);
  std::string p = resolvePath(req.Source);
  struct stat info {};
  if (::stat(p.c_str(), &info) != 0) {
    if (kindAllowsMCP(req) && looksLikePackage(req.Source))
      return {{packageMCPAction(req)}, {}, {}};
    return failed(newErr(ErrSourceNotReadable(),
                         "source {} is not a readable local path, URL, or supported package name",
                         base::GoQuote(req.Source)));
  }
  return planLocal(p, info, req);
}

planResult installSourceTool::planURL(const base::Context& ctx, const request& req) const {
  std::string u = rawGitHubBlobURL(req.Source);
  // u may differ from the source when rawGitHubBlobURL rewrote it; a rewritten URL is downloaded
  // even if it looks like neither markdown nor a manifest.
  bool markdown = looksLikeMarkdownURL(u), manifest = looksLikeMCPJSONURL(u);
  // With kind mcp, a URL that is neither markdown nor a manifest is taken directly as a remote
  // endpoint, using u.
  if (req.Kind == "mcp" && !markdown && !manifest) return {{remoteMCPAction(u, req)}, {}, {}};
  if (markdown || manifest || u != req.Source) {
    planResult r = planDownloadedURL(ctx, u, req);
    if (!r.err && !r.actions.empty()) return r;
    // Only "auto" goes on to the repository scan after a failed or empty download; any other kind
    // returns the download's result.
    if (req.Kind != "auto") return {{}, std::move(r.warnings), std::move(r.err)};
  }
  // A URL that is not a GitHub repository gives empty actions here, so planning continues below.
  planResult repo = tryGitHubRepo(ctx, req);
  if (!repo.actions.empty()) return repo;
  if (req.Kind == "skill") {
    return failed(newErr(ErrKindMismatch(),
                         "URL {} is not a direct markdown skill file or GitHub SKILL.md",
                         base::GoQuote(req.Source)));
  }
  if (req.Kind == "auto" && !looksLikeRemoteMCPEndpoint(req.Source)) {
    return failed(newErr(ErrKindMismatch(),
                         "URL {} is not a direct MCP endpoint or skill manifest; provide a raw "
                         "SKILL.md, .mcp.json, or use kind='mcp' for a remote MCP endpoint",
                         base::GoQuote(req.Source)));
  }
  // Reached by "auto" with a URL that looks like an endpoint. The original source, not u, becomes
  // the endpoint.
  return {{remoteMCPAction(req.Source, req)}, {}, {}};
}

planResult installSourceTool::planDownloadedURL(const base::Context& ctx, const std::string& url,
                                                const request& req) const {
  // The text is fetched once and then tried first as a manifest and then as a skill.
  auto text = fetchText(ctx, url);
  if (!text) return failed(text.error());
  if (kindAllowsMCP(req)) {
    mcpManifest m = parseMCPJSON(*text);
    // With kind "auto", a manifest parse error is dropped and the same text is tried as a skill.
    if (!m.err && !m.entries.empty()) {
      planResult r;
      for (auto& e : m.entries) r.actions.push_back(mcpEntryAction(url, req, std::move(e)));
      r.warnings = std::move(m.warnings);
      return r;
    }
  }
  if (kindAllowsSkill(req)) {
    std::string fallback = std::string(base::TrimSpace(req.Name));
    // The skill name defaults to the request's trimmed name, then to a name derived from the URL.
    if (fallback.empty()) fallback = nameFromURL(url);
    auto c = parseSkillContent(*text, fallback, url, req.strict());
    if (!c) return failed(c.error());
    c->SourcePath = url;
    return {{skillAction("copy", req, *c)}, {}, {}};
  }
  return failed(newErr(ErrKindMismatch(),
                       "downloaded URL did not contain a requested {} install source", req.Kind));
}

planResult installSourceTool::tryGitHubRepo(const base::Context& ctx, const request& req) const {
  auto src = parseGitHubRepoSource(req.Source);
  // A source that is not a GitHub URL returns no actions and no error, so the caller decides what
  // comes next.
  if (!src) return {};
  std::vector<std::string> warnings;
  for (const std::string& ref : src->branches()) {
    if (req.Kind == "auto") {
      // With RawBase R, owner o, repo r, ref main and Path "tools", this gives
      // "R/o/r/main/tools/.mcp.json".
      std::string manifest = currentGitHubEndpoints().RawBase + "/" + src->Owner + "/" + src->Repo +
                             "/" + ref + "/" + joinURLPath({src->Path, kManifestName});
      planResult m = planDownloadedURL(ctx, manifest, req);
      if (!m.err && !m.actions.empty()) return {std::move(m.actions), std::move(warnings), {}};
      // A failure on one branch is kept as a warning and the next branch is tried, so warnings
      // about main are returned alongside actions found on master.
      if (m.err) warnings.push_back(manifest + ": " + m.err.message());
    }
    if (kindAllowsSkill(req)) {
      planResult s = planGitHubSkillRepo(ctx, ref, req, *src);
      append(warnings, s.warnings);
      if (!s.err && !s.actions.empty()) return {std::move(s.actions), std::move(warnings), {}};
      if (s.err) {
        warnings.push_back(
            fmt::format("github repo {}/{}@{}: {}", src->Owner, src->Repo, ref, s.err.message()));
      }
    }
  }
  // Returns no error even when every branch failed; the failures are only in the warnings.
  return {{}, std::move(warnings), {}};
}

planResult installSourceTool::planGitHubSkillRepo(const base::Context& ctx, const std::string& ref,
                                                  const request& req,
                                                  const githubRepoSource& src) const {
  // On a scan error the candidates found so far are discarded, but the scan's warnings are kept.
  scanResult scan = scanGitHubSkills(ctx, ref, req, src);
  if (scan.err) return failed(scan.err, std::move(scan.warnings));
  if (scan.candidates.empty()) {
    return failed(
        newErr(ErrNoManifest(), "no SKILL.md or <name>.md skills found under GitHub repo path {}",
               src.Path.empty() ? "." : src.Path),
        std::move(scan.warnings));
  }
  planResult r;
  for (const auto& c : scan.candidates) r.actions.push_back(skillAction("copy", req, c));
  // Actions come out in name order.
  std::sort(r.actions.begin(), r.actions.end(),
            [](const action& a, const action& b) { return a.Name < b.Name; });
  r.warnings = std::move(scan.warnings);
  return r;
}

installSourceTool::scanResult installSourceTool::scanGitHubSkills(
    const base::Context& ctx, const std::string& ref, const request& req,
    const githubRepoSource& src) const {
  scanResult out;
  int requests = 0;
  // One budget counts both directory listings and markdown downloads. With the limit of 1000, one
  // listing plus 999 downloads passes, and the next request fails the scan.
  auto spend = [&]() -> base::Status {
    if (++requests <= kMaxRepoScanRequests) return {};
    return base::Fail(newErr(ErrManifestInvalid(),
                             "GitHub repo scan needs more than {} requests; name a folder of the "
                             "repository instead",
                             kMaxRepoScanRequests));
  };
  // Depth first from src.Path; the level bound keeps the recursion shallow.
  std::function<base::Status(const std::string&, int)> walk = [&](const std::string& dir,
                                                                  int level) -> base::Status {
    // This check comes before spend, so a skipped deeper folder costs no request.
    if (level > kMaxRepoScanLevel) return {};
    if (auto st = spend(); !st) return st;
    auto entries = fetchGitHubContents(ctx, ref, dir, src);
    if (!entries) return base::Fail(entries.error());
    // Sorting by path makes the walk order, and which entry reaches the candidate limit,
    // independent of the order of the listing.
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.Path < b.Path; });
    for (const githubContentEntry& e : *entries) {
      // The limit is checked before each entry, so once it is reached any following entry, even a
      // folder or a non-markdown file, fails the scan.
      if (out.candidates.size() >= kMaxSkillCandidates) {
        return base::Fail(newErr(ErrManifestInvalid(),
                                 "too many skills under GitHub repo; limit is {}",
                                 kMaxSkillCandidates));
      }
      if (e.Type == "dir") {
        if (skipSkillRepoDir(e.Name)) continue;
        // An error anywhere below stops the whole scan; the first error is the one returned.
        if (auto st = walk(e.Path, level + 1); !st) return st;
      } else if (e.Type == "file") {
        // Only files that githubSkillCandidate will actually fetch are charged; other files return
        // from it without a request.
        if (downloadsSkillText(e)) {
          if (auto st = spend(); !st) return st;
        }
        fileCandidate fc = githubSkillCandidate(ctx, src.Repo, req, e);
        if (!fc.warning.empty()) out.warnings.push_back(std::move(fc.warning));
        if (fc.found) out.candidates.push_back(std::move(fc.candidate));
      }
    }
    return {};
  };
  // Candidates are sorted by name whether or not the walk failed.
  if (auto st = walk(src.Path, 0); !st) out.err = st.error();
  std::sort(out.candidates.begin(), out.candidates.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

installSourceTool::fileCandidate installSourceTool::githubSkillCandidate(
    const base::Context& ctx, const std::string& fallbackName, const request& req,
    const githubContentEntry& e) const {
  // name defaults to the file name without its extension: "tools/lint.md" gives "lint".
  if (!downloadsSkillText(e)) return {};
  std::string base = lastPathElement(e.Path);
  std::string name = withoutExtension(base);
  bool skillFile = isSkillFileName(base);
  // A SKILL.md takes its folder's name, so "skills/pdf/SKILL.md" gives "pdf"; at the repository
  // root it takes fallbackName, which the scan passes as the repository name.
  if (skillFile) {
    size_t slash = e.Path.rfind('/');
    name = slash == std::string::npos ? fallbackName : lastPathElement(e.Path.substr(0, slash));
  }
  auto text = fetchText(ctx, e.DownloadURL);
  // A failed download is only a warning, so the scan goes on with other files.
  if (!text) return {false, e.DownloadURL + ": " + text.error().message(), {}};
  auto c = parseSkillContent(*text, name, e.DownloadURL, req.strict());
  // A parse failure is reported only for SKILL.md files; other markdown files, which may not be
  // skills, are skipped silently.
  if (!c) return {false, skillFile ? c.error().message() : std::string(), {}};
  c->SourcePath = e.DownloadURL;
  c->Content = std::move(*text);  // installed exactly as fetched
  // A fetched skill is a single file with no local root.
  c->IsDir = false;
  c->RootPath.clear();
  return {true, {}, std::move(*c)};
}

std::expected<std::vector<githubContentEntry>, base::Error> installSourceTool::fetchGitHubContents(
    const base::Context& ctx, const std::string& ref, const std::string& path,
    const githubRepoSource& src) const {
  // Trailing slashes are removed from the root so that joinURLPath does not produce an empty
  // segment.
  std::string root = currentGitHubEndpoints().APIRoot;
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto u = parseURL(root);
  if (!u)
    return base::Fail(base::NewError(fmt::format("parse {}: invalid URL", base::GoQuote(root))));
  // Only the scheme, host and path of APIRoot are used, so any query in it is dropped.
  std::string urlPath =
      "/" + joinURLPath({u->Path, "repos", src.Owner, src.Repo, "contents", path});
  // The path keeps its slashes but the ref is fully escaped, so the ref "feature/x" is sent as
  // "feature%2Fx".
  std::string address = u->Scheme + "://" + u->Host + escapeURLPart(urlPath, true) +
                        "?ref=" + escapeURLPart(ref, false);
  auto body = fetchText(ctx, address);
  if (!body) return base::Fail(body.error());
  auto listing = decodeListing(*body);
  // A body that cannot be decoded is reported as ErrManifestInvalid, together with the address
  // that was fetched.
  if (!listing) {
    return base::Fail(newErr(ErrManifestInvalid(), "{}: invalid GitHub contents response: {}",
                             address, listing.error().message()));
  }
  return listing;
}

planResult installSourceTool::planLocal(const std::string& path, const struct stat& info,
                                        const request& req) const {
  planResult r;
  bool dir = S_ISDIR(info.st_mode);
  if (kindAllowsMCP(req)) {
    // For a folder the manifest is looked up inside it; a file is read as a manifest only when its
    // own name is .mcp.json.
    std::string manifest = dir ? fileutil::JoinPath(path, kManifestName) : path;
    if (lastPathElement(manifest) == kManifestName) {
      mcpManifest m = readMCPJSON(manifest);
      if (!m.err && !m.entries.empty()) {
        for (auto& e : m.entries) r.actions.push_back(mcpEntryAction(manifest, req, std::move(e)));
        r.warnings = std::move(m.warnings);
      } else if (req.Kind == "mcp") {
        return failed(m.err, std::move(m.warnings));
      }
    }
    // Any other executable file becomes a stdio server that runs that file.
    if (!dir && isExecutable(path, info) && lastPathElement(path) != kManifestName) {
      r.actions.push_back(localExecutableMCPAction(path, req));
    }
  }
  if (kindAllowsSkill(req)) {
    auto skills = localSkillActions(path, info, req);
    // Skill errors are fatal only for kind skill; for "auto" they become warnings beside any MCP
    // actions.
    if (!skills) {
      if (req.Kind == "skill") return failed(skills.error());
      r.warnings.push_back(skills.error().message());
    } else {
      for (auto& a : *skills) r.actions.push_back(std::move(a));
    }
  }
  if (r.actions.empty()) {
    return failed(newErr(ErrNoManifest(), "no installable MCP server or skill found at {}", path),
                  std::move(r.warnings));
  }
  // Orders by kind and then by name; the sort is stable, so actions with equal keys keep their
  // insertion order.
  std::stable_sort(r.actions.begin(), r.actions.end(), [](const action& a, const action& b) {
    return a.Kind != b.Kind ? a.Kind < b.Kind : a.Name < b.Name;
  });
  return r;
}

std::expected<std::vector<action>, base::Error> installSourceTool::localSkillActions(
    const std::string& path, const struct stat& info, const request& req) const {
  // A request name overrides the skill's name. Mode "register" registers the root with that single
  // name, "link" links, and any other mode copies.
  auto single = [&](skillCandidate c, const std::string& root) -> std::vector<action> {
    if (!req.Name.empty()) c.Name = req.Name;
    if (req.Mode == "register") return {skillRootAction(root, {c.Name}, req)};
    return {skillAction(req.Mode == "link" ? "link" : "copy", req, c)};
  };
  if (S_ISDIR(info.st_mode)) {
    std::string skillFile = fileutil::JoinPath(path, kSkillFileName);
    struct stat fi {};
    // SKILL.md must be a regular file; a folder of that name leads to the scan below instead.
    if (::stat(skillFile.c_str(), &fi) == 0 && S_ISREG(fi.st_mode)) {
      auto c = readSkillFile(skillFile, lastPathElement(path), req.strict());
      if (!c) return base::Fail(c.error());
      c->IsDir = true;
      c->SourcePath = path;
      // The root is the parent folder, so for /x/skills/pdf the root is /x/skills and the name
      // defaults to "pdf".
      c->RootPath = fileutil::DirName(path);
      std::string root = c->RootPath;
      return single(std::move(*c), root);
    }
    auto found = scanSkillRoot(path, req.strict());
    if (!found) return base::Fail(found.error());
    if (found->empty()) {
      return base::Fail(
          newErr(ErrNoManifest(), "no SKILL.md or <name>.md skills found under {}", path));
    }
    std::vector<action> out;
    // "auto" and "register" group the found skills by root, with an empty RootPath counting as
    // path. The map yields one root action per root, in sorted root order, each with its names
    // sorted.
    if (req.Mode == "auto" || req.Mode == "register") {
      std::map<std::string, std::vector<std::string>> byRoot;
      for (const auto& c : *found) byRoot[c.RootPath.empty() ? path : c.RootPath].push_back(c.Name);
      for (auto& [root, names] : byRoot) {
        std::sort(names.begin(), names.end());
        out.push_back(skillRootAction(root, names, req));
      }
      return out;
    }
    // Other modes give one action per skill, passing req.Mode through unchanged.
    for (const auto& c : *found) out.push_back(skillAction(req.Mode, req, c));
    return out;
  }
  std::string base = lastPathElement(path);
  // A non-markdown file is a kind mismatch; planLocal turns this into a warning unless the kind is
  // skill.
  if (!equalFold(extensionOf(base), ".md")) {
    return base::Fail(newErr(ErrKindMismatch(), "not a markdown skill file: {}", path));
  }
  std::string folder = fileutil::DirName(path);
  bool skillFile = isSkillFileName(base);
  // The name defaults to the containing folder for SKILL.md, and to the base name without
  // extension otherwise, so "notes.md" gives "notes".
  auto c = readSkillFile(path, skillFile ? lastPathElement(folder) : withoutExtension(base),
                         req.strict());
  if (!c) return base::Fail(c.error());
  // A SKILL.md makes its whole folder the skill, rooted at that folder's parent; a plain markdown
  // file is a single-file skill rooted at its own folder.
  if (skillFile) {
    c->IsDir = true;
    c->SourcePath = folder;
    c->RootPath = fileutil::DirName(folder);
  } else {
    c->IsDir = false;
    c->RootPath = folder;
  }
  // If RootPath is empty, the file's folder is used as the root.
  std::string root = c->RootPath.empty() ? folder : c->RootPath;
  return single(std::move(*c), root);
}

}  // namespace tarnwick::installsource
