// The serve mode's session routes: the current conversation for the page to redraw
// (GET /history), the saved logs of the session directory with titles (GET /sessions),
// resuming one (POST /resume) and deleting one (POST /delete-session). Resume and delete
// act only on logs inside the session directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "provider/message.h"
#include "serve/server.h"

namespace tarnwick::serve {

/// The conversation as GET /history sends it: one compact, HTML-safe JSON list with an
/// object per message (role, content, then reasoning and toolCalls for assistant messages
/// and toolCallId and toolName for tool messages, each left out when empty).
std::string EncodeHistory(const std::vector<provider::Message>& messages);

/// One saved log in the GET /sessions list.
struct sessionEntry {
  std::string name;  // file name without ".jsonl"
  std::string path;
  std::string title;
  int64_t turns = 0;
  bool current = false;
};
/// The list as a JSON array (never null), HTML-safe.
std::string EncodeSessions(const std::vector<sessionEntry>& entries);

/// What a log's first messages say: the first non-blank user request (a planner handoff
/// reduced to its task) and the number of user messages read. Values are read one after
/// another until one is not an object of string role and content (the end, a damaged
/// line, a message with content parts); a file that cannot be read gives nothing.
struct sessionPreview {
  std::string text;
  int64_t turns = 0;
};
sessionPreview previewSessionFile(const std::string& path);
/// The modification time of path (not followed when a link) in nanoseconds since the
/// epoch; 0 when it cannot be read.
int64_t fileModNano(const std::string& path);

/// The relative path from base to target, both absolute and clean, as Go's filepath.Rel
/// gives it.
std::string relPath(std::string_view base, std::string_view target);
/// Whether the absolute, clean target lies strictly inside the absolute, clean dir.
bool insideDir(std::string_view dir, std::string_view target);

/// The answer of a session route: a status and, for errors, the plain-text message.
struct sessionReply {
  int status = 204;
  std::string error;
};

/// The title to show for a log: the cached one for this modification time, else a new one
/// from the model when allowed (and cached), else the cut preview.
std::string sessionTitle(Server& s, const base::Context& ctx, bool askModel,
                         const std::string& fileName, std::string_view preview, int64_t mod);
/// GET /sessions: the session directory's logs, newest name first; empty without one.
std::vector<sessionEntry> listSessions(Server& s, const base::Context& ctx);
/// POST /resume with the request body.
sessionReply resumeSession(Server& s, std::string_view body);
/// POST /delete-session with the request body.
sessionReply deleteSession(Server& s, std::string_view body);

/// Sets up the title provider and the title cache of s and adds the four session routes.
void addSessionRoutes(Server& s);

}  // namespace tarnwick::serve
