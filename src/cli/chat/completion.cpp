// The completion popup of the chat input: which list the token at the end of the text
// opens (commands, their arguments, @-references to files and MCP resources), how the
// list is filtered, how an item is accepted, which keys the popup takes and how it draws.
//
// The popup is recomputed on every key press, so the one slow source, the recursive file
// search, is asked once per query for the screen's life; folder listings are read fresh.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "control/controller.h"
#include "fileref/search.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "plugin/host.h"

namespace tarnwick::cli {

namespace {

// This caps the popup's file items, counting the folder listing and the search hits together.
constexpr size_t kMaxFileItems = 200;
// This is both how many hits one file search asks for and the most that may be added after the
// listing.
constexpr size_t kSearchHits = 20;
constexpr int kPopupRows = 8;

// Only these three bytes end a token; a carriage return does not.
bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Decoding to code points makes the matching compare characters rather than UTF-8 bytes.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    out.push_back(r.rune);
    i += r.size;
  }
  return out;
}

// Whether every code point of query appears in label in order.
bool isSubsequence(std::string_view query, std::string_view label) {
  // Because at only moves forward, order matters. For "cpt" against "/compact", c is found at 1, p
  // at 4 and t at 7, so the result is true. For "tc", no c follows the t at 7, so it is false.
  const std::vector<char32_t> q = runes(query), l = runes(label);
  size_t at = 0;
  for (char32_t c : q) {
    while (at < l.size() && l[at] != c) ++at;
    if (at == l.size()) return false;
    ++at;
  }
  return true;
}

chatTUI::compItem fromSlashItem(const control::SlashItem& s) {
  return {s.Label, s.Insert, s.Hint, s.Descend};
}

// The built-in commands, in the order the popup lists them.
struct builtinCommand {
  const char* label;
  const char* insert;
  // The hint is a pointer to a member, read from the active language each time the list is built,
  // so a language switch changes the hints.
  std::string_view i18n::Messages::*hint;
  // A descending item keeps the popup open after it is accepted, because acceptCompletion returns
  // early for it.
  bool descend;
};

const std::vector<builtinCommand>& builtinCommands() {
  using M = i18n::Messages;
  // The table is built once, on first use, and shared for the life of the program.
  static const std::vector<builtinCommand> rows = {
      {"/compact", "/compact ", &M::CmdCompact, false},
      {"/new", "/new ", &M::CmdNew, false},
      {"/clear", "/clear", &M::CmdClear, false},
      {"/resume", "/resume ", &M::CmdResume, false},
      {"/rewind", "/rewind", &M::CmdRewind, false},
      {"/tree", "/tree", &M::CmdTree, false},
      {"/branch", "/branch ", &M::CmdBranch, false},
      {"/switch", "/switch ", &M::CmdSwitchBranch, false},
      {"/mcp", "/mcp", &M::CmdMcp, false},
      {"/model", "/model ", &M::CmdModel, true},
      {"/provider", "/provider ", &M::CmdProvider, true},
      {"/skills", "/skills", &M::CmdSkill, false},
      {"/hooks", "/hooks ", &M::CmdHooks, true},
      {"/paste-image", "/paste-image", &M::CmdPasteImage, false},
      {"/output-style", "/output-style", &M::CmdOutputStyle, false},
      {"/verbose", "/verbose", &M::CmdVerbose, false},
      {"/sandbox", "/sandbox", &M::CmdSandbox, false},
      {"/effort", "/effort ", &M::CmdEffort, true},
      {"/auto-plan", "/auto-plan ", &M::CmdAutoPlan, true},
      {"/theme", "/theme ", &M::CmdTheme, true},
      {"/language", "/language ", &M::CmdLanguage, true},
      {"/help", "/help ", &M::CmdHelp, false},
      {"/memory", "/memory ", &M::CmdMemory, false},
      {"/goal", "/goal ", &M::CmdGoal, false},
      {"/remember", "/remember ", &M::CmdRemember, false},
      {"/forget", "/forget ", &M::CmdForget, false},
      {"/quit", "/quit", &M::CmdQuit, false},
  };
  return rows;
}

std::string workspaceRootOf(const control::Controller* ctrl) {
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : std::string();
  // An empty root, or no controller at all, falls back to the current directory.
  return root.empty() ? "." : root;
}

}  // namespace

// Items come in this order: built-ins, custom commands, skills, then plugin prompts. Duplicate
// names are not removed.
std::vector<chatTUI::compItem> chatTUI::slashItems() const {
  const auto& msg = i18n::Active();
  std::vector<compItem> items;
  for (const builtinCommand& b : builtinCommands()) {
    items.push_back({b.label, b.insert, std::string(msg.*b.hint), b.descend});
  }
  for (const command::Command& c : commands) items.push_back({"/" + c.Name, "/" + c.Name + " ", c.Description});
  for (const skill::Skill& s : skills) {
    // Because the mark comes first, such a label never starts with "/", so it can only match the
    // fuzzy filter as a subsequence.
    const std::string dna = s.RunAs == skill::kRunAsSubagent ? "🧬 " : "";
    // The mark is only shown: the inserted text must stay a command the dispatcher knows.
    items.push_back({dna + "/" + s.Name, "/" + s.Name + " ", s.Description});
  }
  if (host) {
    for (const plugin::Prompt& p : host->Prompts()) items.push_back({"/" + p.Name, "/" + p.Name + " ", p.Description});
  }
  return items;
}

// Matching ignores case. Prefix matches come before subsequence matches, and each group keeps the
// input order; an empty query returns everything.
std::vector<chatTUI::compItem> chatTUI::fuzzyFilterSlash(const std::vector<compItem>& items,
                                                         std::string_view query) {
  if (query.empty()) return items;
  const std::string q = base::ToLower(query);
  std::vector<compItem> prefix, subsequence;
  for (const compItem& it : items) {
    const std::string label = base::ToLower(it.label);
    if (label.starts_with(q)) {
      prefix.push_back(it);
    } else if (isSubsequence(q, label)) {
      subsequence.push_back(it);
    }
  }
  prefix.insert(prefix.end(), subsequence.begin(), subsequence.end());
  return prefix;
}

// For example, "src/cli/ma" gives {"src/cli/", "ma"}, "ma" gives {"", "ma"}, and "src/" gives
// {"src/", ""}.
std::pair<std::string, std::string> chatTUI::splitPathToken(std::string_view token) {
  const size_t slash = token.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(token)};
  return {std::string(token.substr(0, slash + 1)), std::string(token.substr(slash + 1))};
}

control::SlashArgData chatTUI::slashArgData() const {
  control::SlashArgData d;
  d.Skills = skills;
  if (ctrl) {
    d.DisabledSkills = ctrl->DisabledSkills();
    d.ConfiguredMCP = ctrl->ConfiguredMCPNames();
    d.DisconnectedMCP = ctrl->DisconnectedMCPNames();
  }
  if (host) d.ConnectedMCP = host->ServerNames();
  d.Models = modelRefs();
  d.CurrentModel = modelRef;
  d.Providers = providerNames();
  // The current provider is the text before the first '/' of the model reference: "acme/m1" gives
  // "acme". A reference without '/' leaves it empty.
  if (const size_t slash = modelRef.find('/'); slash != std::string::npos) d.CurrentProvider = modelRef.substr(0, slash);
  return d;
}

// This is true only for a single word /mcp, /skill or /skills followed by a trailing blank. "/mcp
// " gives true, while "/mcp" and "/mcp x " give false; a true result suppresses the argument
// popup.
bool chatTUI::bareSubcommandSpace(std::string_view line) {
  if (line.find_first_of(" \t") == std::string_view::npos) return false;
  if (!line.ends_with(' ') && !line.ends_with('\t')) return false;
  const std::vector<std::string_view> words = base::Fields(line);
  return words.size() == 1 && (words[0] == "/mcp" || words[0] == "/skill" || words[0] == "/skills");
}

std::tuple<std::vector<chatTUI::compItem>, int, bool> chatTUI::explicitSubcommandItems(
    std::string_view line) const {
  // Only these three exact texts qualify, so any text after the '?' turns this off.
  if (line != "/mcp?" && line != "/skill?" && line != "/skills?") return {{}, 0, false};
  const std::string asked = std::string(line.substr(0, line.size() - 1)) + " ";
  std::vector<compItem> items;
  for (const control::SlashItem& s : control::SlashArgItems(asked, slashArgData()).first) {
    compItem it = fromSlashItem(s);
    // Items replace just the '?': in "/mcp?" the position is 4, so accepting yields "/mcp" plus a
    // blank and the argument.
    it.insert = " " + it.insert;
    items.push_back(std::move(it));
  }
  // The third value, which claims the line, is true only when there are items.
  return {std::move(items), static_cast<int>(line.size() - 1), !items.empty()};
}

std::tuple<std::vector<chatTUI::compItem>, int, bool> chatTUI::branchArgItems(std::string_view line) const {
  const size_t firstBlank = line.find_first_of(" \t");
  // This source handles only lines whose first word is "/switch" and that contain a blank.
  if (firstBlank == std::string_view::npos || line.substr(0, firstBlank) != "/switch") return {{}, 0, false};
  const size_t argStart = line.find_last_of(" \t") + 1;
  const int pos = static_cast<int>(argStart);
  // Once claimed, the line stays claimed even with an empty list, for example "/switch a b" (two
  // words before the argument), no controller, or a failed branch query. That keeps later sources
  // from offering their items.
  if (!ctrl || base::Fields(line.substr(0, argStart)).size() != 1) return {{}, pos, true};
  auto branches = ctrl->Branches();
  if (!branches) return {{}, pos, true};
  const std::string word = base::ToLower(line.substr(argStart));
  std::vector<compItem> items;
  for (const agent::BranchInfo& b : *branches) {
    // A branch matches when its ID or its name starts with the typed word, ignoring case; an empty
    // word matches every branch.
    if (!base::ToLower(b.Meta.ID).starts_with(word) && !base::ToLower(b.Meta.Name).starts_with(word)) continue;
    const std::string& about = b.Meta.Name.empty() ? b.Preview : b.Meta.Name;
    std::string hint;
    if (!about.empty() || b.Turns != 0) hint = i18n::Format("%d turns · %s", b.Turns, about);
    items.push_back({b.Meta.ID, b.Meta.ID, std::move(hint), false});
  }
  return {std::move(items), pos, true};
}

std::tuple<std::vector<chatTUI::compItem>, int, bool> chatTUI::slashArgItems(std::string_view line) const {
  // The first source that claims the line wins, in this order: branch, resume, theme, then the
  // generic argument list.
  if (auto r = branchArgItems(line); std::get<2>(r)) return r;
  if (auto r = resumeArgItems(line); std::get<2>(r)) return r;
  if (auto [items, pos, ok] = themeArgItems(line); ok) {
    std::vector<compItem> out;
    for (const control::SlashItem& s : items) out.push_back(fromSlashItem(s));
    return {std::move(out), pos, true};
  }
  auto [items, pos] = control::SlashArgItems(line, slashArgData());
  // The generic list claims the line only when it has items.
  if (items.empty()) return {{}, 0, false};
  std::vector<compItem> out;
  for (const control::SlashItem& s : items) out.push_back(fromSlashItem(s));
  return {std::move(out), static_cast<int>(pos), true};
}

std::vector<chatTUI::compItem> chatTUI::resourceItems(std::string_view server, std::string_view query) const {
  std::vector<compItem> items;
  if (!host) return items;
  for (const plugin::Resource& r : host->Resources()) {
    const std::string full = r.Server + ":" + r.URI;
    // With no server given, the query is matched against the prefix of "server:uri". Otherwise the
    // server must match exactly and only the URI is prefix-matched.
    const bool match = server.empty() ? full.starts_with(query) : (r.Server == server && r.URI.starts_with(query));
    if (!match) continue;
    items.push_back({"@" + full, "@" + full, r.Name.empty() ? "resource" : r.Name, false});
  }
  return items;
}

std::vector<chatTUI::compItem> chatTUI::atItems(std::string_view query) {
  const size_t colon = query.find(':');
  // "name:rest" goes to resources only when name is a connected server. A colon at position 0, or
  // an unknown name, falls through to the file list with the whole query.
  if (colon != std::string_view::npos && colon > 0 && host) {
    const std::string_view server = query.substr(0, colon);
    for (const std::string& name : host->ServerNames()) {
      if (name == server) return resourceItems(server, query.substr(colon + 1));
    }
  }
  return fileItems(query);
}

std::vector<std::string> chatTUI::searchFileRefs(std::string_view query) {
  const std::string key(query);
  // Results are keyed by the exact query and never evicted; an empty result is cached too.
  if (auto it = fileSearchCache.find(key); it != fileSearchCache.end()) return it->second;
  std::vector<std::string> paths;
  for (const fileref::SearchResult& r : fileref::Search(workspaceRootOf(ctrl.get()), query, kSearchHits)) {
    paths.push_back(r.Path);
  }
  fileSearchCache[key] = paths;
  return paths;
}

std::vector<chatTUI::compItem> chatTUI::fileItems(std::string_view query) {
  namespace fs = std::filesystem;
  const auto [dirPart, base] = splitPathToken(query);
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : std::string();
  fs::path folder = root.empty() ? fs::path(".") : fs::path(root);
  if (!dirPart.empty()) {
    const fs::path part = fs::path(dirPart).make_preferred();
    // An absolute folder is used as is, and a relative one is joined to the root. When there is no
    // root, it is relative to the current directory.
    folder = part.is_absolute() ? part : (root.empty() ? part : folder / part);
  }
  struct entry {
    std::string name;
    bool dir;
  };
  std::vector<entry> entries;
  std::error_code ec;
  // Any listing error ends the loop quietly with what was read so far. An entry whose type can't
  // be read counts as a file.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    entries.push_back({it->path().filename().string(), it->is_directory(typeErr)});
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  // The stable partition puts folders first while keeping the name order inside each group.
  std::stable_partition(entries.begin(), entries.end(), [](const entry& e) { return e.dir; });

  std::vector<compItem> items;
  // Hidden entries appear only once the typed name starts with '.'.
  const bool showHidden = base.starts_with('.');
  for (const entry& e : entries) {
    if (items.size() >= kMaxFileItems) break;
    // The name filter is case-sensitive.
    if (!e.name.starts_with(base) || (e.name.starts_with('.') && !showHidden)) continue;
    if (e.dir) {
      // Folders descend, so accepting one keeps the popup open to list its contents.
      items.push_back({e.name + "/", "@" + dirPart + e.name + "/", "dir", true});
    } else {
      items.push_back({e.name, "@" + dirPart + e.name, "", false});
    }
  }
  // Once the query holds a '/', only the folder listing is shown, without search hits or
  // resources.
  if (query.find('/') != std::string_view::npos) return items;

  std::vector<std::string> listed;
  for (const compItem& it : items) listed.push_back(it.insert.substr(1));
  // This is the space left for hits: with 195 listed items, room is 5; with 10 listed, it is 20.
  const size_t room = std::min(kSearchHits, kMaxFileItems - std::min(items.size(), kMaxFileItems));
  const std::vector<std::string> hits = searchFileRefs(base);
  // Skipped duplicates still use up a place in room, because i counts every hit.
  for (size_t i = 0; i < hits.size() && i < room && items.size() < kMaxFileItems; ++i) {
    // Listed inserts are compared without their '@'. A folder entry ends with '/', so it is
    // compared in that form.
    if (std::find(listed.begin(), listed.end(), hits[i]) != listed.end()) continue;
    items.push_back({hits[i], "@" + hits[i], "file", false});
  }
  // Resources come last and are not counted against the item cap.
  for (compItem& r : resourceItems("", query)) items.push_back(std::move(r));
  return items;
}

void chatTUI::updateCompletion() {
  const std::string text = input.Value();
  const completionState before = completion;
  auto show = [&](compKind kind, std::vector<compItem> items, int from) {
    completion.active = true;
    completion.items = std::move(items);
    completion.replaceFrom = from;
    // The old selection survives only when the popup kind is the same and the index still fits the
    // new list.
    const bool keep = before.active && before.kind == kind && before.sel < static_cast<int>(completion.items.size());
    completion.kind = kind;
    completion.sel = keep ? before.sel : 0;
  };

  // The @-token at the end of the text.
  for (size_t i = text.size(); i-- > 0;) {
    if (isBlankByte(text[i])) break;
    if (text[i] != '@') continue;
    // An '@' counts only at the start or after a blank: "a@b" opens no popup, and the scan stops
    // at the first '@' it finds.
    if (i == 0 || isBlankByte(text[i - 1])) {
      std::vector<compItem> items = atItems(std::string_view(text).substr(i + 1));
      // An @-token with no items falls through to the slash checks.
      if (!items.empty()) return show(compKind::compAt, std::move(items), static_cast<int>(i));
    }
    break;
  }
  if (text.starts_with('/')) {
    if (auto [items, pos, ok] = explicitSubcommandItems(text); ok) return show(compKind::compArg, std::move(items), pos);
    // Text with no blank completes the command name itself, replacing from offset 0.
    if (text.find_first_of(" \t\n") == std::string::npos) {
      std::vector<compItem> items = fuzzyFilterSlash(slashItems(), text);
      if (!items.empty()) return show(compKind::compSlash, std::move(items), 0);
    } else if (!bareSubcommandSpace(text)) {
      auto [items, pos, ok] = slashArgItems(text);
      if (ok && !items.empty()) return show(compKind::compArg, std::move(items), pos);
    }
  }
  // When nothing matches, the popup is closed and its state reset.
  completion = completionState{};
}

void chatTUI::moveCompletion(int step) {
  const int n = static_cast<int>(completion.items.size());
  if (n == 0) return;
  // Movement wraps around: with 5 items, step -1 from 0 gives ((-1 % 5) + 5) % 5 = 4.
  completion.sel = ((completion.sel + step) % n + n) % n;
}

void chatTUI::acceptCompletion() {
  if (completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) {
    completion = completionState{};
    return;
  }
  const compItem item = completion.items[static_cast<size_t>(completion.sel)];
  const std::string text = input.Value();
  // Everything from replaceFrom onward is replaced by the insert; a negative or too-large
  // replaceFrom is clamped to the text.
  setInput(text.substr(0, std::min(text.size(), static_cast<size_t>(std::max(completion.replaceFrom, 0)))) +
           item.insert);
  // Recomputing right away lets a folder or command that descends show its next list.
  updateCompletion();
  if (item.descend || item.insert.ends_with(' ')) return;
  if (completion.active && completion.items.size() == 1) {
    const std::string now = input.Value();
    const size_t from = std::min(now.size(), static_cast<size_t>(completion.replaceFrom));
    // A lone remaining item that already equals the inserted text would only repeat the finished
    // choice, so the popup closes.
    if (now.substr(from) == completion.items[0].insert) completion = completionState{};
  }
}

bool chatTUI::completionExactLabel() const {
  if (completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) return false;
  // Surrounding blanks are ignored, so "/help " matches the label "/help".
  return base::TrimSpace(input.Value()) == completion.items[static_cast<size_t>(completion.sel)].label;
}

bool chatTUI::completionBareOverlayCommand() const {
  const std::string_view t = base::TrimSpace(input.Value());
  return t == "/mcp" || t == "/skills";
}

bool chatTUI::completionSelectedInsertPresent() const {
  if (completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) return false;
  const std::string text = input.Value();
  const size_t from = std::min(text.size(), static_cast<size_t>(std::max(completion.replaceFrom, 0)));
  return text.substr(from) == completion.items[static_cast<size_t>(completion.sel)].insert;
}

// Returning a Cmd means the key was consumed; nullopt passes it on to the usual key handling.
std::optional<tui::Cmd> chatTUI::handleCompletionKey(const std::string& key) {
  if (key == "up" || key == "down") {
    moveCompletion(key == "up" ? -1 : 1);
    return tui::Cmd{};
  }
  if (key == "esc") {
    completion = completionState{};
    // In state 1, Esc closes the popup and is also passed on; in any other state it is consumed.
    if (state != 1) return tui::Cmd{};
    return std::nullopt;
  }
  if (key == "tab") {
    acceptCompletion();
    return tui::Cmd{};
  }
  if (key == "enter") {
    // When the input already holds the choice, Enter closes the popup and passes through instead
    // of accepting again.
    if (completionExactLabel() || completionBareOverlayCommand() || completionSelectedInsertPresent()) {
      completion = completionState{};
      return std::nullopt;
    }
    acceptCompletion();
    return tui::Cmd{};
  }
  return std::nullopt;
}

std::string chatTUI::renderCompletion() const {
  if (!completion.active) return dialogs->renderCompletion();
  const int n = static_cast<int>(completion.items.size());
  // The window keeps the selection near its middle. With 20 items, selection 15 gives first =
  // min(max(11, 0), 12) = 11, and selection 19 gives 12.
  const int first = n > kPopupRows ? std::min(std::max(completion.sel - kPopupRows / 2, 0), n - kPopupRows) : 0;
  std::string out;
  for (int i = first; i < n && i < first + kPopupRows; ++i) {
    const compItem& it = completion.items[static_cast<size_t>(i)];
    if (i == completion.sel) {
      out += accent("› ") + completionSelStyle.Render(it.label);
    } else {
      out += "  " + it.label;
    }
    if (!it.hint.empty()) out += "  " + dim(it.hint);
    out += '\n';
  }
  const auto& msg = i18n::Active();
  // The footer hint differs for the @ popup and for the slash popups.
  out += dim(completion.kind == compKind::compAt ? msg.CompHintFile : msg.CompHintSlash);
  return out;
}

}  // namespace tarnwick::cli
