#include "serve/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "agent/branch.h"
#include "agent/handoff.h"
#include "agent/log_file.h"
#include "agent/subagent_store.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/load.h"
#include "control/controller.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "httpd/server.h"
#include "serve/respond.h"
#include "serve/titles.h"

namespace tarnwick::serve {

namespace {

constexpr std::string_view kLogSuffix = ".jsonl";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The one string field of a JSON object text (a request body or a log line); nothing
// when the text is no object or the field has another type.
std::optional<std::string> bodyString(std::string_view text, std::string_view key) {
  auto body = Body::Parse(text);
  std::string out;
  if (!body || !body->String(key, out)) return std::nullopt;
  return out;
}

sessionReply fail(int status, std::string text) { return {status, std::move(text)}; }

// A control character anywhere in a name or path: C0 (NUL included), DEL, or C1 in its
// UTF-8 form. The system calls see a path only up to its first NUL, so a path with one
// would be judged on its whole text and then act on a shorter, different file.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The session directory and the target made absolute and clean; the target must lie
// inside the directory. Shared by resume and delete, so both confine paths alike.
struct confined {
  std::string target;
  std::optional<sessionReply> refused;
};
confined confine(std::string_view dir, std::string_view path) {
  auto target = fileutil::AbsPath(path);
  if (!target) return {"", fail(400, "invalid session path")};
  auto absDir = fileutil::AbsPath(dir);
  if (!absDir) return {"", fail(400, "invalid session dir")};
  if (!insideDir(*absDir, *target)) return {"", fail(403, "path outside session dir")};
  return {*target, std::nullopt};
}

std::string cleanAbs(std::string_view p) {
  if (p.empty()) return "";
  auto abs = fileutil::AbsPath(p);
  return abs ? *abs : fileutil::CleanPath(p);
}

}  // namespace

std::string EncodeHistory(const std::vector<provider::Message>& messages) {
  base::JsonWriter w;
  w.BeginArray();
  for (const provider::Message& m : messages) {
    w.BeginObject().Key("role").String(m.Role);
    w.Key("content").String(provider::ContentString(m.Content));
    if (m.Role == provider::kRoleAssistant) {
      if (!m.ReasoningContent.empty()) w.Key("reasoning").String(m.ReasoningContent);
      if (!m.ToolCalls.empty()) {
        w.Key("toolCalls").BeginArray();
        for (const provider::ToolCall& c : m.ToolCalls) {
          w.BeginObject().Key("id").String(c.ID).Key("name").String(c.Name);
          w.Key("arguments").String(c.Arguments).EndObject();
        }
        w.EndArray();
      }
    } else if (m.Role == provider::kRoleTool) {
      if (!m.ToolCallID.empty()) w.Key("toolCallId").String(m.ToolCallID);
      if (!m.Name.empty()) w.Key("toolName").String(m.Name);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string EncodeSessions(const std::vector<sessionEntry>& entries) {
  base::JsonWriter w;
  w.BeginArray();
  for (const sessionEntry& e : entries) {
    w.BeginObject().Key("name").String(e.name).Key("path").String(e.path);
    if (!e.title.empty()) w.Key("title").String(e.title);
    if (e.turns != 0) w.Key("turns").Int(e.turns);
    if (e.current) w.Key("current").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

sessionPreview previewSessionFile(const std::string& path) {
  sessionPreview out;
  auto data = fileutil::ReadRegularFile(path);
  if (!data) return out;
  agent::JsonStream values(data->Text);
  bool found = false;
  for (;;) {
    auto next = values.Next();
    if (!next || !next->has_value()) break;
    auto value = Body::Parse(**next);
    std::string role, content;
    // A list of content parts ends the preview here, as a damaged line does.
    if (!value || !value->String("role", role) || !value->String("content", content)) break;
    if (role != provider::kRoleUser) continue;
    ++out.turns;
    if (found) continue;
    std::string task = agent::HandoffTask(content);
    std::string_view text = base::TrimSpace(task);
    if (!text.empty()) {
      out.text = std::string(text);
      found = true;
    }
  }
  return out;
}

int64_t fileModNano(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string relPath(std::string_view base, std::string_view target) {
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view part = p.substr(0, slash);
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

bool insideDir(std::string_view dir, std::string_view target) {
  std::string rel = relPath(dir, target);
  return rel != "." && rel != ".." && !rel.starts_with("../") && !fileutil::IsAbsPath(rel);
}

std::string sessionTitle(Server& s, const base::Context& ctx, bool askModel,
                         const std::string& fileName, std::string_view preview, int64_t mod) {
  if (s.titles_) {
    if (auto cached = s.titles_->get(fileName, mod)) return *cached;
  }
  if (askModel) {
    std::string title = generateTitle(ctx, s.titleProv_.get(), preview);
    if (!title.empty()) {
      if (s.titles_) s.titles_->put(fileName, title, mod);
      return title;
    }
  }
  return previewTitle(preview);
}

std::vector<sessionEntry> listSessions(Server& s, const base::Context& ctx) {
  std::vector<sessionEntry> out;
  auto ctrl = s.ctl();
  std::string dir = ctrl->SessionDir();
  if (dir.empty()) return out;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (std::filesystem::is_directory(it->symlink_status(typeEc))) continue;
    std::string name = it->path().filename().string();
    if (endsWith(name, kLogSuffix)) names.push_back(std::move(name));
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  // Titles come from the title model only while the conversation already goes to its
  // provider; otherwise the first message of every log would leave for a fixed service.
  bool askModel = false;
  if (s.titleProv_) {
    auto cfg = config::Load();
    askModel = cfg && titlesAllowedFor(*cfg, s.modelRef(), s.titleProv_->Name());
  }
  std::string current = cleanAbs(ctrl->SessionPath());
  // Titled in ascending name order (oldest first), then reversed for the answer: with a
  // slow title model the older logs are the ones titled first.
  for (const std::string& file : names) {
    sessionEntry e;
    e.name = file.substr(0, file.size() - kLogSuffix.size());
    e.path = fileutil::JoinPath(dir, file);
    e.current = !current.empty() && cleanAbs(e.path) == current;
    sessionPreview p = previewSessionFile(e.path);
    if (p.turns > 0) {
      e.turns = p.turns;
      e.title = sessionTitle(s, ctx, askModel, file, p.text, fileModNano(e.path));
    }
    out.push_back(std::move(e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

sessionReply resumeSession(Server& s, std::string_view body) {
  auto path = bodyString(body, "path");
  if (!path || path->empty()) return fail(400, "missing path");
  if (hasControl(*path)) return fail(400, "invalid session path");
  auto ctrl = s.ctl();
  // Refused before anything is saved or loaded: a resume would swap the conversation
  // under the running turn.
  if (ctrl->Running()) return fail(409, "cannot resume while a turn is running");
  std::string dir = ctrl->SessionDir();
  if (dir.empty()) return fail(400, "sessions disabled");
  // Only logs of the session directory: the resumed path is where the conversation is
  // saved from now on, so any other file the log reader accepts would be overwritten.
  confined c = confine(dir, *path);
  if (c.refused) return *c.refused;
  if (!endsWith(c.target, kLogSuffix)) return fail(400, "invalid session path");
  if (auto saved = ctrl->Snapshot(); !saved) {
    base::log::Warn("serve: snapshot before resume", {base::log::Err(saved.error())});
  }
  auto session = agent::LoadSession(c.target);
  if (!session) return fail(400, "load session: " + session.error().message());
  if (auto bound = s.ctl()->Resume(*session, c.target); !bound) {
    return fail(500, bound.error().message());
  }
  return {};
}

sessionReply deleteSession(Server& s, std::string_view body) {
  auto raw = bodyString(body, "name");
  if (!raw) return fail(400, "bad request");
  std::string name(base::TrimSpace(*raw));
  if (name.empty()) return fail(400, "name required");
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      hasControl(name)) {
    return fail(400, "invalid session name");
  }
  auto ctrl = s.ctl();
  std::string dir = ctrl->SessionDir();
  if (dir.empty()) return fail(400, "sessions disabled");
  confined c = confine(dir, fileutil::JoinPath(dir, name + std::string(kLogSuffix)));
  if (c.refused) return *c.refused;
  if (c.target == cleanAbs(ctrl->SessionPath())) return fail(409, "cannot delete active session");
  if (::unlink(c.target.c_str()) != 0) {
    return fail(500, fileutil::PathError("remove", c.target, errno).message());
  }
  if (auto gone = agent::DeleteSubagentsByParent(dir, agent::BranchID(c.target)); !gone) {
    return fail(500, gone.error().message());
  }
  return {};
}

namespace {

void reply(httpd::Response& res, const sessionReply& r) {
  if (r.status == 204) {
    res.status = 204;
  } else {
    writeError(res, r.status, r.error);
  }
}

std::vector<Route> sessionRoutes() {
  using httpd::Request;
  using httpd::Response;
  return {
      {"GET", "/history",
       [](Server& s, const Request& req, Response& res, const base::Context&) {
         writeJSONCached(req, res, EncodeHistory(s.ctl()->History()));
       }},
      {"GET", "/sessions",
       [](Server& s, const Request&, Response& res, const base::Context& ctx) {
         writeJSON(res, EncodeSessions(listSessions(s, ctx)));
       }},
      {"POST", "/resume",
       [](Server& s, const Request& req, Response& res, const base::Context&) {
         reply(res, resumeSession(s, req.body));
       }},
      {"POST", "/delete-session",
       [](Server& s, const Request& req, Response& res, const base::Context&) {
         reply(res, deleteSession(s, req.body));
       }},
  };
}

}  // namespace

void addSessionRoutes(Server& s) {
  s.titleProv_ = initTitleProvider();
  s.titles_ = std::make_shared<titleCache>(s.ctl()->SessionDir());
  s.addRoutes(sessionRoutes());
}

}  // namespace tarnwick::serve
