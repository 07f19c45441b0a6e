/*
 * Maps files to language servers and answers definition, references, hover and diagnostics queries
 * through them. Specs start from a built-in table keyed by language, and configured entries
 * override it field by field; the constructor indexes every extension, lowercased, to its key.
 * resolve picks the key from a file's extension and keeps at most one running Client per key, with
 * concurrent callers for the same key waiting on the start already in progress. Each query makes
 * the path absolute, syncs the file to its server, locates the symbol on the given line, and
 * formats the answer with paths relative to the workspace root where possible.
 */
#include "lsp/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "config/config.h"
#include "fileutil/path.h"
#include "fileutil/read.h"

namespace tarnwick::lsp {

namespace {

// Env is left empty in every default; only configuration sets it.
ServerSpec spec(std::string command, std::vector<std::string> args, std::string lang,
                std::vector<std::string> exts, std::string hint) {
  return ServerSpec{std::move(command), std::move(args), {},
                    std::move(lang),    std::move(exts), std::move(hint)};
}

// The extension of a path as written: from its last "." after the last separator.
std::string extensionOf(std::string_view path) {
  // Scans backwards, and a separator reached first means the last component has no dot, so the
  // result is empty. The dot is kept: "a/b.tar.gz" gives ".gz", while "a.d/file" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

}  // namespace

std::map<std::string, ServerSpec> DefaultSpecs() {
  return {
      {"go", spec("gopls", {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest")},
      {"rust", spec("rust-analyzer", {}, "rust", {".rs"}, "rustup component add rust-analyzer")},
      {"typescript", spec("typescript-language-server", {"--stdio"}, "typescript",
                          {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
                          "npm i -g typescript-language-server typescript")},
      {"python",
       spec("pyright-langserver", {"--stdio"}, "python", {".py", ".pyi"}, "npm i -g pyright")},
      {"cpp", spec("clangd", {}, "cpp", {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
                   "install clangd (LLVM): apt install clangd / brew install llvm / scoop "
                   "install llvm")},
      {"csharp",
       spec("csharp-ls", {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls")},
      {"java",
       spec("jdtls", {}, "java", {".java"},
            "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases")},
      {"ruby", spec("ruby-lsp", {}, "ruby", {".rb"}, "gem install ruby-lsp")},
      {"php", spec("intelephense", {"--stdio"}, "php", {".php"}, "npm i -g intelephense")},
      {"lua", spec("lua-language-server", {}, "lua", {".lua"},
                   "install lua-language-server: brew install lua-language-server / scoop "
                   "install lua-language-server")},
      {"bash", spec("bash-language-server", {"start"}, "shellscript", {".sh", ".bash"},
                    "npm i -g bash-language-server")},
      {"zig",
       spec("zls", {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version")},
      {"kotlin", spec("kotlin-language-server", {}, "kotlin", {".kt", ".kts"},
                      "install kotlin-language-server: brew install kotlin-language-server")},
      {"swift", spec("sourcekit-lsp", {}, "swift", {".swift"},
                     "ships with the Swift toolchain (https://www.swift.org/download/)")},
      {"haskell", spec("haskell-language-server-wrapper", {"--lsp"}, "haskell", {".hs"},
                       "install via ghcup: ghcup install hls")},
  };
}

// A field is replaced only by a non-empty value, so configuration cannot clear a default list. A
// key missing from the defaults creates a new spec, and a spec still without a language id takes
// its key.
std::map<std::string, ServerSpec> LSPSpecs(const config::LSPConfig& settings) {
  std::map<std::string, ServerSpec> specs = DefaultSpecs();
  for (const auto& [key, entry] : settings.Servers) {
    ServerSpec& s = specs[key];
    if (!entry.Command.empty()) s.Command = entry.Command;
    if (!entry.Args.empty()) s.Args = entry.Args;
    if (!entry.Env.empty()) s.Env = entry.Env;
    if (!entry.LanguageID.empty()) s.LanguageID = entry.LanguageID;
    if (!entry.Extensions.empty()) s.Extensions = entry.Extensions;
    if (!entry.InstallHint.empty()) s.InstallHint = entry.InstallHint;
    if (s.LanguageID.empty()) s.LanguageID = key;
  }
  return specs;
}

std::string NotInstalledError::message() const {
  return fmt::format("language server {} not found on PATH. Install it: {}",
                     base::GoQuote(command_), hint_);
}

Manager::Manager(std::string wsRoot, std::map<std::string, ServerSpec> specs, ClientTimings timings)
    : wsRoot_(std::move(wsRoot)), specs_(std::move(specs)), timings_(timings) {
  // Clients are bound to root_ and not to any caller's context, so they outlive one query and are
  // ended when Close cancels it.
  std::tie(root_, cancel_) = base::WithCancel(base::Context());
  for (const auto& [key, s] : specs_) {
    // For an extension listed under two keys, the key later in map order wins; resolve lowercases
    // too, so ".GO" finds the same server as ".go".
    for (const std::string& ext : s.Extensions) extIndex_[base::AsciiLower(ext)] = key;
  }
}

Manager::~Manager() { Close(); }

std::string Manager::abs(const std::string& file) const {
  // Relative paths are joined to the workspace root, not to the process's working directory.
  if (fileutil::IsAbsPath(file)) return fileutil::CleanPath(file);
  return fileutil::JoinPath(wsRoot_, file);
}

std::expected<std::shared_ptr<Client>, base::Error> Manager::resolve(const std::string& path) {
  std::string ext = extensionOf(path);
  auto idx = extIndex_.find(base::AsciiLower(ext));
  if (idx == extIndex_.end()) {
    return base::Fail(base::NewError("no language server configured for " + ext));
  }
  const std::string& key = idx->second;
  auto s = specs_.find(key);
  // A configured key with an empty command is reported by key rather than by extension.
  if (s == specs_.end() || s->second.Command.empty()) {
    return base::Fail(base::NewError("no language server configured for " + key + " files"));
  }
  std::shared_ptr<Start> mine;
  {
    std::unique_lock lock(mu_);
    // Returns a running client if there is one; otherwise, while another thread starts this key,
    // waits for it and looks again, since that start may have failed. Only when neither exists
    // does this thread claim the key with its own Start.
    while (true) {
      if (auto c = clients_.find(key); c != clients_.end()) return c->second;
      auto st = starting_.find(key);
      if (st == starting_.end()) break;
      std::shared_ptr<Start> theirs = st->second;
      started_.wait(lock, [&] { return theirs->done; });
    }
    mine = std::make_shared<Start>();
    starting_[key] = mine;
  }
  // spawn runs outside the lock so other keys can resolve meanwhile; it can take up to the whole
  // initialize limit.
  auto client = spawn(s->second);
  {
    std::lock_guard lock(mu_);
    starting_.erase(key);
    // A failed start stores nothing, so the next resolve for this key tries again; of the waiters
    // woken here, one becomes the next starter.
    if (client) clients_[key] = *client;
    mine->done = true;
  }
  // notify_all, because waiters for every key share one condition variable.
  started_.notify_all();
  return client;
}

std::expected<std::shared_ptr<Client>, base::Error> Manager::spawn(const ServerSpec& spec) {
  // A command not found on PATH is reported with the spec's install hint, and the client is named
  // by the command as configured.
  auto exe = proc::LookPath(spec.Command);
  if (!exe) {
    return base::Fail(base::MakeError<NotInstalledError>(spec.Command, spec.InstallHint));
  }
  return Client::start(root_, *exe, spec.Args, spec.Env, spec.LanguageID, wsRoot_, timings_,
                       spec.Command);
}

std::expected<Manager::Prepared, base::Error> Manager::prepare(const base::Context& ctx,
                                                               const std::string& file,
                                                               int64_t line,
                                                               const std::string& symbol) {
  (void)ctx;
  std::string path = abs(file);
  auto client = resolve(path);
  if (!client) return base::Fail(client.error());
  std::string uri = pathToURI(path);
  if (auto s = (*client)->ensureSynced(uri, path); !s) return base::Fail(s.error());
  auto content = fileutil::ReadRegularFile(path, kMaxDocumentBytes);
  if (!content) return base::Fail(content.error());
  // locate uses the server's chosen position encoding, so the character offset is counted in the
  // units the server expects.
  auto pos = locate(content->Text, line, symbol, (*client)->posEnc());
  if (!pos) return base::Fail(pos.error());
  return Prepared{*client, std::move(uri), *pos};
}

namespace {

// A content-modified error that is still there after the client's retries becomes the indexing
// notice, returned as an answer and not as an error.
std::expected<std::string, base::Error> indexingOr(const base::Error& err) {
  if (isContentModified(err)) return std::string(kIndexingNotice);
  return base::Fail(err);
}

}  // namespace

std::expected<std::string, base::Error> Manager::Definition(const base::Context& ctx,
                                                            const std::string& file, int64_t line,
                                                            const std::string& symbol) {
  auto p = prepare(ctx, file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->client->query(ctx, "textDocument/definition", p->uri, p->pos);
  if (!raw) return indexingOr(raw.error());
  return formatLocations("definition", parseLocations(*raw));
}

std::expected<std::string, base::Error> Manager::References(const base::Context& ctx,
                                                            const std::string& file, int64_t line,
                                                            const std::string& symbol) {
  auto p = prepare(ctx, file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->client->references(ctx, p->uri, p->pos);
  if (!raw) return indexingOr(raw.error());
  return formatLocations("reference", parseLocations(*raw));
}

std::expected<std::string, base::Error> Manager::Hover(const base::Context& ctx,
                                                       const std::string& file, int64_t line,
                                                       const std::string& symbol) {
  auto p = prepare(ctx, file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->client->query(ctx, "textDocument/hover", p->uri, p->pos);
  if (!raw) return indexingOr(raw.error());
  std::string text = parseHover(*raw);
  // An empty hover result gets a fixed text, so the answer is never empty.
  return text.empty() ? std::string("no hover information") : text;
}

std::expected<std::string, base::Error> Manager::Diagnostics(const base::Context& ctx,
                                                             const std::string& file) {
  std::string path = abs(file);
  auto client = resolve(path);
  if (!client) return base::Fail(client.error());
  std::string uri = pathToURI(path);
  if (auto s = (*client)->ensureSynced(uri, path); !s) return base::Fail(s.error());
  // Waits for diagnostics that answer the version just synced, for at most two seconds; on timeout
  // whatever is stored is formatted.
  auto diags =
      (*client)->waitDiagnostics(ctx, uri, (*client)->docVersion(uri), std::chrono::seconds(2));
  return formatDiagnostics(rel(path), diags);
}

void Manager::Close() {
  // Clients are taken out under the lock and closed outside it, since each close can wait out its
  // server's shutdown limit. cancel_ then ends root_, killing any server still bound to it; a
  // second Close, as from the destructor, finds no clients.
  std::map<std::string, std::shared_ptr<Client>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(clients_);
  }
  for (auto& [key, client] : running) client->close();
  cancel_();
}

std::string Manager::rel(const std::string& path) const {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::path(path).lexically_relative(wsRoot_);
  std::string text = r.generic_string();
  // A path outside the workspace keeps its absolute form, because lexically_relative then gives an
  // empty path or one that climbs with "..".
  if (text.empty() || text == ".." || text.starts_with("../")) return path;
  return text;
}

std::string Manager::formatLocations(std::string_view word, std::vector<Location> locs) const {
  if (locs.empty()) return fmt::format("no {} found", word);
  // The stable sort by URI and start line keeps the server's order among locations on the same
  // line.
  std::stable_sort(locs.begin(), locs.end(), [](const Location& a, const Location& b) {
    if (a.uri != b.uri) return a.uri < b.uri;
    return a.range.start.line < b.range.start.line;
  });
  // The count is of every location the server returned, duplicates included.
  std::string out = fmt::format("{} {}(s):\n", locs.size(), word);
  for (const Location& l : locs) {
    std::string path = uriToPath(l.uri);
    out += fmt::format("{}:{}", rel(path), l.range.start.line + 1);
    // The source line is appended only when it can be read and is not blank after trimming.
    if (std::string src = readLine(path, l.range.start.line); !src.empty()) out += "  " + src;
    out += '\n';
  }
  // Removes the last newline; locs is not empty here, so there is one.
  out.pop_back();
  return out;
}

// line is zero-based; a negative line, an unreadable file or a line past the end gives empty text.
// The whole file is read again for each location.
std::string readLine(const std::string& path, int64_t line) {
  if (line < 0) return {};
  auto content = fileutil::ReadRegularFile(path, kMaxDocumentBytes);
  if (!content) return {};
  std::string_view text = content->Text;
  for (int64_t i = 0; i < line; ++i) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return {};
    text.remove_prefix(lf + 1);
  }
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace tarnwick::lsp
