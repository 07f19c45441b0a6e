// The ledger and the conversation snapshot in a tool call's context, and proof of paths
// from the tool calls of earlier turns.
#include "evidence/ledger.h"
#include "evidence/path.h"

namespace tarnwick::evidence {

namespace {

// Private keys: their addresses are the identities no other context value can share.
const base::ContextKey<Ledger> contextKey{"evidence.ledger"};
// The ledger and the snapshot live under separate keys, so either can be set without the other.
const base::ContextKey<std::vector<provider::Message>> sessionMessagesKey{
    "evidence.session_messages"};

}  // namespace

base::Context WithLedger(const base::Context& ctx, Ledger ledger) {
  return ctx.WithValue(contextKey, std::move(ledger));
}

Ledger FromContext(const base::Context& ctx) {
  const Ledger* ledger = ctx.Value(contextKey);
  // A copy of the stored handle shares its receipts; with no value the missing ledger is returned.
  return ledger ? *ledger : Ledger();
}

base::Context WithSessionMessages(const base::Context& ctx,
                                  std::vector<provider::Message> messages) {
  return ctx.WithValue(sessionMessagesKey, std::move(messages));
}

const std::vector<provider::Message>* SessionMessagesFromContext(const base::Context& ctx) {
  return ctx.Value(sessionMessagesKey);
}

std::unordered_set<std::string> failedSessionCallIDs(
    const std::vector<provider::Message>& messages) {
  std::unordered_set<std::string> failed;
  for (const provider::Message& m : messages) {
    // Only tool results carrying a call id can mark a call failed.
    if (m.Role != provider::kRoleTool || m.ToolCallID.empty()) continue;
    std::string text = provider::ContentString(m.Content);
    // The prefixes are case-sensitive and must open the whole content text.
    if (text.starts_with("error:") || text.starts_with("blocked:")) failed.insert(m.ToolCallID);
  }
  return failed;
}

bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool writesOnly) {
  std::vector<std::string> wanted = normalizePaths(paths);
  std::unordered_set<std::string> missing(wanted.begin(), wanted.end());
  // A list with no non-blank path proves nothing.
  if (missing.empty()) return false;
  std::unordered_set<std::string> failed = failedSessionCallIDs(messages);
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      // A call with no result message is not in the failed set and so counts.
      if (failed.contains(call.ID)) continue;
      // With read-only false, only the named writer and reader tools give a flag; any other tool
      // proves nothing.
      Receipt r = ReceiptFromToolCall(call.Name, call.Arguments, true, false);
      if (!(r.Write || (!writesOnly && r.Read))) continue;
      // Paths are normalised here because these receipts never pass through Record.
      for (const std::string& p : normalizePaths(r.Paths)) missing.erase(p);
      if (missing.empty()) return true;
    }
  }
  return false;
}

}  // namespace tarnwick::evidence
