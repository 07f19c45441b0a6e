// "session/list" and "session/delete": the handlers that work on every session, stored
// and live, rather than on one running conversation.
#include <algorithm>
#include <map>

#include "acp/service_state.h"
#include "base/text.h"
#include "control/controller.h"
#include "fileutil/path.h"

namespace tarnwick::acp {

bool sessionInfoMatchesCwd(const SessionInfo& info, std::string_view cwd) {
  if (cwd.empty()) return true;
  return fileutil::CleanPath(info.cwd) == fileutil::CleanPath(cwd);
}

namespace {

// updatedAt as an instant; a missing or unreadable time is the earliest of all.
std::optional<base::StoreTime> parseSessionUpdatedAt(const SessionInfo& info) {
  if (info.updatedAt.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(info.updatedAt);
  if (!t) return std::nullopt;
  return *t;
}

// Newest first, times unknown last, equal times by id.
void sortSessions(std::vector<SessionInfo>& list) {
  std::vector<std::pair<std::optional<base::StoreTime>, SessionInfo>> keyed;
  keyed.reserve(list.size());
  for (SessionInfo& s : list) keyed.emplace_back(parseSessionUpdatedAt(s), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const auto& ta = a.first;
    const auto& tb = b.first;
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && !ta->Equal(*tb)) return ta->After(*tb);
    return a.second.sessionId < b.second.sessionId;
  });
  list.clear();
  for (auto& [t, s] : keyed) list.push_back(std::move(s));
}

}  // namespace

service::Result service::sessionList(const base::Context&, std::string_view raw) {
  constexpr std::string_view m = "session/list";
  SessionListParams p;
  if (!raw.empty()) {
    auto d = DecodeSessionListParams(raw);
    if (!d) return base::Fail(paramsError(m, d.error().message()));
    p = std::move(*d);
  }
  const std::string filter(base::TrimSpace(p.cwd));
  if (!filter.empty() && !fileutil::IsAbsPath(filter)) {
    return base::Fail(paramsError(m, "cwd must be an absolute path"));
  }
  if (!base::TrimSpace(p.cursor).empty()) return base::Fail(paramsError(m, "unsupported cursor"));

  std::map<std::string, SessionInfo> table;
  if (const std::string dir = sessionDir(); !dir.empty()) {
    auto stored = listACPMetas(dir);
    if (!stored) return base::Fail(internalError(m, stored.error().message()));
    for (const acpSessionMeta& rec : *stored) {
      SessionInfo info = rec.info();
      if (sessionInfoMatchesCwd(info, filter)) table[info.sessionId] = std::move(info);
    }
  }
  for (const auto& s : liveSessions()) {
    SessionInfo info = s->info();
    if (sessionInfoMatchesCwd(info, filter)) table[info.sessionId] = std::move(info);
  }
  SessionListResult r;
  for (auto& [id, info] : table) r.sessions.push_back(std::move(info));
  sortSessions(r.sessions);
  return Encode(r);
}

service::Result service::sessionDelete(const base::Context&, std::string_view raw) {
  constexpr std::string_view m = "session/delete";
  auto p = DecodeSessionIDParams(raw);
  if (!p) return base::Fail(paramsError(m, p.error().message()));
  if (auto st = validateSessionID(m, p->sessionId); !st) return base::Fail(st.error());
  std::string transcript;
  if (auto s = takeSession(p->sessionId)) {
    // Out of the live set first, so no new prompt finds it; a running one is cancelled
    // and has answered, writing nothing more, before any file goes.
    s->deleteAndWait();
    s->ctrl->Close();
    transcript = s->transcript;
  }
  if (transcript.empty()) {
    if (const std::string dir = sessionDir(); !dir.empty()) {
      transcript = transcriptPath(dir, p->sessionId);
    }
  }
  if (!transcript.empty()) {
    if (auto st = deleteSessionFiles(transcript); !st) {
      return base::Fail(internalError(m, st.error().message()));
    }
  }
  return EncodeEmpty();
}

}  // namespace tarnwick::acp
