/*
 * Converts legacy event logs into conversation logs, one pass per source directory. The pass lists
 * the ".events.jsonl" files in sorted order, reads each sibling metadata file for its workspace
 * and summary, asks the route callback for a project directory, and skips any id whose target log
 * already exists. A log left flat in the destination by an earlier unrouted pass is renamed into
 * place when its modification time is within two seconds of the legacy file's. Otherwise
 * reconstructSession decodes the events, fast reader first and strict reader after, and
 * SaveMessages writes them. Marker files are written only when the source could be listed and no
 * save failed.
 */
#include "agent/legacy_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/json_lines.h"
#include "agent/log_file.h"
#include "agent/log_reader.h"
#include "agent/store_fs.h"
#include "base/json.h"
#include "base/text.h"

namespace tarnwick::agent {

namespace {

constexpr std::string_view kEventsSuffix = ".events.jsonl";
constexpr std::string_view kDefaultMarker = ".legacy-imported";
// Two seconds in nanoseconds: the largest gap between the flat log's and the legacy file's
// modification times for the flat log to count as imported from that file.
constexpr int64_t kFlatImportSlackNs = 2'000'000'000;

struct LegacyMeta {
  std::string workspace;
  std::string summary;
};

// Reads the legacy metadata; fields of the wrong type are left empty, as is everything
// when the file is missing or is not JSON.
LegacyMeta readLegacyMeta(const std::string& path) {
  LegacyMeta meta;
  auto data = ReadFileBytes(path);
  if (!data) return meta;
  auto parsed = base::ParseJson(*data);
  if (!parsed || !parsed->is_object()) return meta;
  if (auto it = parsed->find("workspace"); it != parsed->end() && it->is_string()) {
    meta.workspace = std::string(base::TrimSpace(it->get<std::string>()));
  }
  if (auto it = parsed->find("summary"); it != parsed->end() && it->is_string()) {
    meta.summary = std::string(base::TrimSpace(it->get<std::string>()));
  }
  return meta;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

int64_t mtimeNs(const struct stat& st) {
  // The seconds are widened to 64 bits before scaling, so the product does not overflow a narrower
  // time_t.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Moves a log that an earlier, unrouted import left in the destination into its
// project's directory, when its time shows it came from this legacy file. Never
// replaces an existing target.
bool moveFlatImport(const std::string& destination, const std::string& id,
                    const std::string& target, const std::optional<struct stat>& legacy) {
  // Without the legacy file's time nothing ties the flat log to it, so nothing is moved.
  if (!legacy) return false;
  std::string flat = JoinPath(destination, id + ".jsonl");
  auto flatSt = statOf(flat);
  if (!flatSt) return false;
  int64_t diff = mtimeNs(*flatSt) - mtimeNs(*legacy);
  // Example: legacy mtime 100.0 s and flat mtime 101.5 s give a diff of 1.5e9 ns, within the
  // slack, so the move goes ahead; a flat mtime of 103 s gives 3e9 and the flat log stays.
  if (diff < -kFlatImportSlackNs || diff > kFlatImportSlackNs) return false;
  if (!MkdirAll(DirOf(target))) return false;
  // RENAME_NOREPLACE makes the rename fail rather than overwrite a target that appeared meanwhile;
  // any failure leaves the caller to rebuild the log from the legacy file.
  return ::renameat2(AT_FDCWD, flat.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
}

// One legacy event as the import reads it.
struct LegacyEvent {
  std::string type, text, content, reasoningContent, callId, output;
  std::vector<provider::ToolCall> toolCalls;
};

// Three outcomes: absent or null gives an empty string, a string gives its value, and any other
// type gives nullopt, which every caller treats as a decode failure.
std::optional<std::string> textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<provider::ToolCall> legacyCall(const nlohmann::json& call) {
  // A null entry becomes an empty call rather than an error.
  if (call.is_null()) return provider::ToolCall{};
  if (!call.is_object()) return std::nullopt;
  provider::ToolCall tc;
  auto id = textField(call, "id");
  if (!id) return std::nullopt;
  tc.ID = *id;
  // An absent or null function leaves name and arguments empty; a function that is not an object
  // fails the whole call.
  if (auto fn = call.find("function"); fn != call.end() && !fn->is_null()) {
    if (!fn->is_object()) return std::nullopt;
    auto name = textField(*fn, "name");
    auto args = textField(*fn, "arguments");
    if (!name || !args) return std::nullopt;
    tc.Name = *name;
    tc.Arguments = *args;
  }
  return tc;
}

// Decodes one event; nullopt when it is not an object or a known key has the wrong type,
// which ends the import of that log as a decoder error would.
std::optional<LegacyEvent> decodeEvent(const nlohmann::json& v) {
  LegacyEvent ev;
  // A null line yields an event with no type, which eventMessage later drops.
  if (v.is_null()) return ev;
  if (!v.is_object()) return std::nullopt;
  // Each known text key is checked in turn; the first of the wrong type rejects the whole event.
  std::pair<const char*, std::string*> fields[] = {
      {"type", &ev.type},       {"text", &ev.text},
      {"content", &ev.content}, {"reasoningContent", &ev.reasoningContent},
      {"callId", &ev.callId},   {"output", &ev.output}};
  for (auto& [key, out] : fields) {
    auto t = textField(v, key);
    if (!t) return std::nullopt;
    *out = std::move(*t);
  }
  if (auto it = v.find("toolCalls"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const nlohmann::json& call : *it) {
      auto tc = legacyCall(call);
      if (!tc) return std::nullopt;
      ev.toolCalls.push_back(std::move(*tc));
    }
  }
  return ev;
}

// A legacy tool call as legacyCall reads it, from a line the fast reader parsed; nullopt
// when a member has a kind legacyCall refuses.
std::optional<provider::ToolCall> fastCall(simdjson::dom::element call) {
  using Type = simdjson::dom::element_type;
  if (call.type() == Type::NULL_VALUE) return provider::ToolCall{};
  if (call.type() != Type::OBJECT) return std::nullopt;
  // The results are read by the position of their key in this list: m[0] for id, m[1] for
  // function.
  auto m = base::LastMembers(call.get_object().value_unsafe(),
                             std::array<std::string_view, 2>{"id", "function"});
  std::string_view id, name, args;
  if (!base::TextMember(m[0], id)) return std::nullopt;
  // Function is optional: when absent, name and args stay empty and become empty strings below.
  if (!base::AbsentMember(m[1])) {
    if (m[1]->type() != Type::OBJECT) return std::nullopt;
    auto fn = base::LastMembers(m[1]->get_object().value_unsafe(),
                                std::array<std::string_view, 2>{"name", "arguments"});
    if (!base::TextMember(fn[0], name) || !base::TextMember(fn[1], args)) return std::nullopt;
  }
  // The views point into the parsed document, so they are copied into owned strings before the
  // next Next call invalidates it.
  return provider::ToolCall{std::string(id), std::string(name), std::string(args)};
}

// The event as decodeEvent reads it, from a line the fast reader parsed; nullopt leaves the
// line to decodeEvent.
std::optional<LegacyEvent> fastEvent(simdjson::dom::element v) {
  using Type = simdjson::dom::element_type;
  // The first six keys line up by index with the six text fields below; the seventh, toolCalls, is
  // read as m[6].
  static constexpr std::array<std::string_view, 7> kKeys = {
      "type", "text", "content", "reasoningContent", "callId", "output", "toolCalls"};
  LegacyEvent ev;
  if (v.type() == Type::NULL_VALUE) return ev;
  if (v.type() != Type::OBJECT) return std::nullopt;
  auto m = base::LastMembers(v.get_object().value_unsafe(), kKeys);
  std::array<std::string*, 6> texts = {&ev.type,   &ev.text,  &ev.content, &ev.reasoningContent,
                                       &ev.callId, &ev.output};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view text;
    if (!base::TextMember(m[i], text)) return std::nullopt;
    *texts[i] = std::string(text);
  }
  if (!base::AbsentMember(m[6])) {
    if (m[6]->type() != Type::ARRAY) return std::nullopt;
    simdjson::dom::array calls = m[6]->get_array().value_unsafe();
    for (simdjson::dom::element call : calls) {
      auto tc = fastCall(call);
      if (!tc) return std::nullopt;
      ev.toolCalls.push_back(std::move(*tc));
    }
  }
  return ev;
}

// The message an event becomes, if any; remembers tool names by call id.
std::optional<provider::Message> eventMessage(LegacyEvent ev,
                                              std::map<std::string, std::string>& callNames) {
  // Only three event types become messages: a user message with non-empty text, a final model
  // answer with its calls, and a tool result; anything else, an empty user text included, returns
  // nullopt.
  provider::Message m;
  if (ev.type == "user.message" && !ev.text.empty()) {
    m.Role = std::string(provider::kRoleUser);
    m.Content = std::move(ev.text);
  } else if (ev.type == "model.final") {
    m.Role = std::string(provider::kRoleAssistant);
    m.Content = std::move(ev.content);
    m.ReasoningContent = std::move(ev.reasoningContent);
    // Names are recorded at the answer because a later tool result carries only the call id; a
    // repeated id overwrites the earlier name.
    for (const provider::ToolCall& tc : ev.toolCalls) callNames[tc.ID] = tc.Name;
    m.ToolCalls = std::move(ev.toolCalls);
  } else if (ev.type == "tool.result") {
    m.Role = std::string(provider::kRoleTool);
    m.ToolCallID = ev.callId;
    // A result whose call id was never seen keeps an empty name.
    if (auto it = callNames.find(ev.callId); it != callNames.end()) m.Name = it->second;
    m.Content = std::move(ev.output);
  } else {
    return std::nullopt;
  }
  return m;
}

// Writes the pass's own marker plus the default and two further fixed marker names, so a pass
// checking any of these names finds one; blank names are skipped and duplicates written once.
void writeMarkers(const std::string& destination, const std::string& marker) {
  if (base::TrimSpace(destination).empty() || !MkdirAll(destination)) return;
  std::vector<std::string> names;
  for (std::string_view n : {std::string_view(marker), kDefaultMarker,
                             std::string_view(".legacy-imported.v0-events-home"),
                             std::string_view(".legacy-imported.v0-events-config")}) {
    std::string name(base::TrimSpace(n));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    // Without blocking: a FIFO in the marker's place must not stall start-up.
    int fd = ::open(JoinPath(destination, name).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    // A failed open is ignored; a missing marker only means the pass runs again.
    if (fd >= 0) ::close(fd);
  }
}

// Returns nullopt only when the directory cannot be opened. Entries are sorted by name so ids
// import in a stable order, and a name that is the suffix alone is skipped because it would leave
// an empty id.
std::optional<std::vector<std::string>> legacyLogNames(const std::string& source) {
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(dir)) entries.emplace_back(e->d_name, e->d_type);
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> names;
  for (const auto& [name, type] : entries) {
    if (name.size() <= kEventsSuffix.size() || !std::string_view(name).ends_with(kEventsSuffix)) {
      continue;
    }
    // Some file systems report DT_UNKNOWN, so stat decides then.
    if (type == DT_DIR || (type == DT_UNKNOWN && isDirectory(JoinPath(source, name)))) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::expected<std::vector<provider::Message>, base::Error> reconstructSession(
    const std::string& path) {
  auto data = ReadLogFile(path);
  if (!data) return std::unexpected(data.error());
  std::vector<provider::Message> messages;
  std::map<std::string, std::string> callNames;
  // The strict path, nlohmann parsing plus decodeEvent, used for any line the fast path declines
  // and for everything after the walk stops.
  auto strictEvent = [](std::string_view text) -> std::optional<LegacyEvent> {
    auto parsed = base::ParseJson(text);
    if (!parsed) return std::nullopt;
    return decodeEvent(*parsed);
  };
  // The string's capacity is given as the readable size, so lines near the end can still parse in
  // place when the allocation has room after the data.
  JsonLines lines(*data, data->capacity());
  while (auto v = lines.Next()) {
    std::optional<LegacyEvent> ev = fastEvent(*v);
    // When fastEvent declines, the line is decoded strictly, so the outcome is the strict
    // reader's.
    if (!ev) ev = strictEvent(lines.Line());
    if (!ev) return messages;  // the first value that does not decode ends the log
    if (auto m = eventMessage(std::move(*ev), callNames)) messages.push_back(std::move(*m));
  }
  // The rest, from the first line simdjson did not take, is read as a stream of values, which may
  // sit several to a line or span lines.
  JsonStream stream(lines.Rest());
  for (;;) {
    auto value = stream.Next();
    // A stream error or the end of the data stops reading; the messages so far are returned
    // without an error.
    if (!value || !value->has_value()) break;
    auto ev = strictEvent(**value);
    if (!ev) break;
    if (auto m = eventMessage(std::move(*ev), callNames)) messages.push_back(std::move(*m));
  }
  return messages;
}

void recordImportedTitle(const std::string& directory, const std::string& id,
                         const std::string& title) {
  // An empty summary records nothing and leaves the file untouched.
  if (title.empty()) return;
  std::string path = JoinPath(directory, ".titles.json");
  std::map<std::string, std::string> titles;
  if (auto data = ReadFileBytes(path)) {
    auto parsed = base::ParseJson(*data);
    if (parsed && parsed->is_object()) {
      // Entries of an existing map that are not strings are dropped when it is rewritten.
      for (const auto& [k, v] : parsed->items()) {
        if (v.is_string()) titles[k] = v.get<std::string>();
      }
    }
  }
  std::string key = id + ".jsonl";
  // A non-empty existing title wins; an empty one is replaced.
  if (auto it = titles.find(key); it != titles.end() && !it->second.empty()) return;
  titles[key] = title;
  base::JsonWriter w;
  w.BeginObject();
  // std::map iterates in key order, so the rewritten file lists titles sorted by key.
  for (const auto& [k, v] : titles) w.Key(k).String(v);
  w.EndObject();
  // Written to a temporary file and then renamed over the map; a failed write, close or rename
  // unlinks the temporary and leaves the old map.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // never write into a FIFO or device
    ::close(fd);
    return;
  }
  bool ok = WriteAll(fd, base::JsonIndent(w.str(), "  "));
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

LegacyImportResult migrateLegacySessions(const std::string& source, const std::string& destination,
                                         std::string marker, const LegacyRouteFunc& route) {
  marker = std::string(base::TrimSpace(marker));
  if (marker.empty()) marker = std::string(kDefaultMarker);
  LegacyImportResult out;
  // An existing marker of any file type means this pass already ran; a blank destination skips the
  // check.
  if (!base::TrimSpace(destination).empty() && statOf(JoinPath(destination, marker))) return out;
  auto names = legacyLogNames(source);
  if (!names) return out;
  for (const std::string& name : *names) {
    // Each name is longer than the suffix, so the id is never empty.
    std::string id = name.substr(0, name.size() - kEventsSuffix.size());
    std::string legacyPath = JoinPath(source, name);
    LegacyMeta meta = readLegacyMeta(JoinPath(source, id + ".meta.json"));
    std::string targetDir = destination;
    // Routing needs a callback, a workspace in the metadata and that workspace still existing as a
    // directory; otherwise, or when the callback returns "", the log goes to the destination.
    if (route && !meta.workspace.empty() && isDirectory(meta.workspace)) {
      if (std::string routed = route(meta.workspace); !routed.empty()) targetDir = routed;
    }
    std::string target = JoinPath(targetDir, id + ".jsonl");
    // An existing target is never overwritten and is not counted.
    if (statOf(target)) continue;
    auto legacySt = statOf(legacyPath);
    // The move is tried only for routed logs, because an unrouted target is the flat path itself.
    bool moved = targetDir != destination && moveFlatImport(destination, id, target, legacySt);
    if (!moved) {
      auto messages = reconstructSession(legacyPath);
      // An unreadable log or one with no messages is skipped uncounted, and the pass goes on.
      if (!messages || messages->empty()) continue;
      // A failed save stops the pass before any marker is written, so the import is retried; logs
      // saved earlier are then skipped by the target check.
      if (auto s = SaveMessages(*messages, target); !s) {
        out.Err = s.error();
        return out;
      }
      if (legacySt) {
        // The new log takes the legacy file's modification time for both access and modification;
        // a later routed pass's moveFlatImport compares against exactly this time.
        struct timespec times[2] = {legacySt->st_mtim, legacySt->st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
      }
    }
    // A moved log also gets its title, in the routed directory.
    recordImportedTitle(targetDir, id, meta.summary);
    ++out.Count;
  }
  writeMarkers(destination, marker);
  return out;
}

// Each entry point passes its own marker, so the home and config-directory passes are tracked
// apart.
LegacyImportResult MigrateLegacySessions(const std::string& source, const std::string& destination,
                                         const LegacyRouteFunc& route) {
  return migrateLegacySessions(source, destination, std::string(kLegacyMarkerHome), route);
}

LegacyImportResult MigrateLegacySessionsFromConfigDir(const std::string& source,
                                                      const std::string& destination,
                                                      const LegacyRouteFunc& route) {
  return migrateLegacySessions(source, destination, std::string(kLegacyMarkerConfig), route);
}

}  // namespace tarnwick::agent
