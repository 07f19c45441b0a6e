// The summariser call, its transcript, and the partial folds at a chosen message.
#include <fmt/format.h>

#include <functional>

#include "agent/compaction.h"
#include "base/text.h"

namespace tarnwick::agent {

namespace {

// The summariser's fixed instructions. SummarizerPrompt returns them as they are, and summarize
// appends any focus block to a copy, so the constant itself is never changed.
constexpr std::string_view kPrompt =
    "You are compacting the earlier part of a coding agent's conversation to save context. "
    "The agent keeps your summary beside the user's own turns, which stay verbatim, and "
    "beside the recent tail of the conversation, which also stays. Your task is to fold the "
    "assistant's and the tools' work into a briefing from which the agent can resume the "
    "work without rereading what was dropped.\n"
    "\n"
    "Use these headings, exactly and in this order; leave a heading out only when it has no "
    "content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work: names, paths, IDs, versions, "
    "tokens, preferences and hard prohibitions, in the user's own words, exhaustively. This "
    "is the durable contract.\n"
    "\n"
    "## Goal\n"
    "The user's request and intent.\n"
    "\n"
    "## Decisions & rationale\n"
    "Choices made so far and why, so that they are not reopened.\n"
    "\n"
    "## Files & code\n"
    "Files read or changed, with the facts that matter: signatures, line locations, data "
    "shapes, exact edits.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their relevant results and the error texts.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems met and how they were resolved or not, so that dead ends are not repeated.\n"
    "\n"
    "## Pending & next step\n"
    "Work in progress or not started, and the single most concrete next action.\n"
    "\n"
    "Rules:\n"
    "- Be terse: bullet points and short fragments, not prose.\n"
    "- Keep identifiers, paths and numbers exactly as they appear.\n"
    "- Quote error messages and command lines verbatim when the next step depends on them.\n"
    "- Invent nothing that the messages do not contain; leave unknowns out rather than "
    "guess at them.\n";

// Appended only when the trimmed focus is not empty; the leading blank lines set it apart from the
// prompt's last rule.
constexpr std::string_view kFocusIntro =
    "\n\nAdditional focus for this compaction (prioritize keeping this):\n";

// Builds a user-role message that owns the given text. It is used both for the rendered transcript
// sent to the summariser and for the summary that replaces a folded span.
provider::Message userMessage(std::string text) {
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = std::move(text);
  return m;
}

}  // namespace

std::string_view SummarizerPrompt() { return kPrompt; }

// Flattens messages into one plain-text transcript, each block tagged with its role and ended by a
// blank line. An assistant message adds its text only when it is not empty, then one line per tool
// call with the name and raw arguments; an assistant with empty text and one call to read gives
// "[assistant calls read] <args>" followed by a blank line. Messages with any other role are left
// out.
std::string renderTranscript(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const provider::Message& m : messages) {
    std::string text = provider::ContentString(m.Content);
    if (m.Role == provider::kRoleSystem) {
      out += fmt::format("[system]\n{}\n\n", text);
    } else if (m.Role == provider::kRoleUser) {
      out += fmt::format("[user]\n{}\n\n", text);
    } else if (m.Role == provider::kRoleTool) {
      out += fmt::format("[tool {} result]\n{}\n\n", m.Name, text);
    } else if (m.Role == provider::kRoleAssistant) {
      if (!text.empty()) out += fmt::format("[assistant]\n{}\n", text);
      for (const provider::ToolCall& tc : m.ToolCalls) {
        out += fmt::format("[assistant calls {}] {}\n", tc.Name, tc.Arguments);
      }
      out += "\n";
    }
  }
  return out;
}

// Sends one streamed request made of a system message (the prompt plus any focus) and a single
// user message holding the rendered transcript, and joins the text chunks until the stream ends.
// It fails when the context is already done, the stream cannot be opened, a receive fails, an
// error chunk arrives, or the trimmed result is empty.
std::expected<std::string, base::Error> summarize(const base::Context& ctx,
                                                  provider::Provider& prov, double temperature,
                                                  const std::vector<provider::Message>& messages,
                                                  std::string_view focus) {
  if (base::Error e = ctx.Err()) return std::unexpected(e);
  std::string system(kPrompt);
  if (std::string_view f = base::TrimSpace(focus); !f.empty()) {
    system += kFocusIntro;
    system += f;
  }
  provider::Request req;
  provider::Message sys;
  sys.Role = std::string(provider::kRoleSystem);
  sys.Content = std::move(system);
  req.Messages.push_back(std::move(sys));
  req.Messages.push_back(userMessage(renderTranscript(messages)));
  req.Temperature = temperature;
  req.MaxTokens = 0;
  // Ending early on an error piece must not leave the provider's reader blocked.
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Holds a reference to cancel and calls it when the function returns by any path, including the
  // early returns on a receive error or an error chunk.
  struct Canceller {
    std::function<void()>& fn;
    ~Canceller() { fn(); }
  } stop{cancel};
  auto ch = prov.Stream(cctx, req);
  if (!ch) return std::unexpected(ch.error());
  std::string text;
  for (;;) {
    auto got = ch->Recv(cctx);
    if (!got) return std::unexpected(got.error());
    // An empty optional is the normal end of the stream; any other chunk types are ignored.
    if (!got->has_value()) break;
    const provider::Chunk& c = **got;
    if (c.Type == provider::ChunkType::kText) {
      text += c.Text;
    } else if (c.Type == provider::ChunkType::kError) {
      // An error chunk that carries no error still fails the call, with a generic message.
      return std::unexpected(c.Err ? c.Err : base::NewError("summarizer stream failed"));
    }
  }
  std::string_view summary = base::TrimSpace(text);
  if (summary.empty()) return std::unexpected(base::NewError("summarizer returned empty output"));
  return std::string(summary);
}

// Fails when no provider is configured; otherwise it summarises with the compactor's configured
// temperature.
std::expected<std::string, base::Error> Compactor::summarizeMessages(
    const base::Context& ctx, const std::vector<provider::Message>& messages,
    std::string_view focus) const {
  if (!deps_.Provider) return std::unexpected(base::NewError("summarizer: no model provider"));
  return summarize(ctx, *deps_.Provider, settings_.Temperature, messages, focus);
}

// Replaces messages[index, end) with one user message holding their summary and keeps everything
// before index. A missing session or an out-of-range index returns success and changes nothing.
// For example, with 10 messages and index 6, messages 6 to 9 (four) are archived and summarised,
// and the session becomes the first six plus the summary.
base::Status Compactor::SummarizeFrom(const base::Context& ctx, int64_t index) {
  auto session = deps_.Session();
  if (!session) return {};
  const std::vector<provider::Message> messages = session->Snapshot();
  if (index < 0 || index >= static_cast<int64_t>(messages.size())) return {};
  std::vector<provider::Message> later(messages.begin() + index, messages.end());
  // The archive is the only copy of what the fold removes: no archive, no fold.
  if (!settings_.ArchiveDir.empty()) {
    // A failed archive write returns before the summariser is called, so the session is left as it
    // was.
    if (auto a = archiveMessages(settings_.ArchiveDir, later); !a) {
      return std::unexpected(base::Wrap("archive", a.error()));
    }
  }
  auto summary = summarizeMessages(ctx, later, "");
  if (!summary) return std::unexpected(summary.error());
  std::vector<provider::Message> next(messages.begin(), messages.begin() + index);
  next.push_back(
      userMessage("Summary of the later conversation (compacted from here on):\n" + *summary));
  // install receives the snapshot the fold was computed from together with the replacement list.
  install(*session, messages, std::move(next));
  notice(fmt::format("summarized {} later messages → summary", later.size()));
  return {};
}

// Replaces messages[start, index) with one summary. start skips a leading system message so that
// it stays first. index must be greater than start and at most the message count. For example,
// with a system message and 8 messages, index 5 folds messages 1 to 4 (four), leaving system,
// summary, then messages 5 to 7.
base::Status Compactor::SummarizeUpTo(const base::Context& ctx, int64_t index) {
  auto session = deps_.Session();
  if (!session) return {};
  const std::vector<provider::Message> messages = session->Snapshot();
  const int64_t start = !messages.empty() && messages[0].Role == provider::kRoleSystem ? 1 : 0;
  // An index equal to start would fold nothing, so it is handled like an out-of-range index:
  // success with no change.
  if (index <= start || index > static_cast<int64_t>(messages.size())) return {};
  std::vector<provider::Message> earlier(messages.begin() + start, messages.begin() + index);
  if (!settings_.ArchiveDir.empty()) {
    if (auto a = archiveMessages(settings_.ArchiveDir, earlier); !a) {
      return std::unexpected(base::Wrap("archive", a.error()));
    }
  }
  auto summary = summarizeMessages(ctx, earlier, "");
  if (!summary) return std::unexpected(summary.error());
  std::vector<provider::Message> next(messages.begin(), messages.begin() + start);
  next.push_back(
      userMessage("Summary of earlier conversation (compacted up to here):\n" + *summary));
  next.insert(next.end(), messages.begin() + index, messages.end());
  install(*session, messages, std::move(next));
  notice(fmt::format("summarized {} earlier messages → summary", earlier.size()));
  return {};
}

}  // namespace tarnwick::agent
