// The checks behind complete_step: each piece of evidence against the turn's ledger and
// the conversation's tool calls, the step against the turn's to-do list, and the
// project's verify checks against the latest write the evidence names. Pure functions of
// their inputs; the ledger locks itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "evidence/ledger.h"
#include "instruction/verify_check.h"
#include "provider/message.h"

namespace tarnwick::tool::builtin {

/// One proof item of a completed step.
struct StepEvidence {
  std::string Kind;
  std::string Summary;
  std::string Command;
  std::vector<std::string> Paths;
};

struct EvidenceCounts {
  int64_t hostVerified = 0;
  int64_t manual = 0;
};

/// Checks every item that can be checked; without a ledger nothing is checked. messages
/// may be null (no conversation to fall back on).
std::expected<EvidenceCounts, base::Error> verifyStepEvidence(
    const evidence::Ledger& ledger, const std::vector<provider::Message>* messages,
    const std::vector<StepEvidence>& items);

/// The 1-based number of the to-do item the step names, nullopt when there is no list to
/// check against, or the refusal.
std::expected<std::optional<int64_t>, base::Error> verifyTodoStep(const evidence::Ledger& ledger,
                                                                  std::string_view step);

/// The number of project checks that held, 0 when none were demanded, or the refusal.
std::expected<int64_t, base::Error> verifyProjectChecks(
    const evidence::Ledger& ledger, const std::vector<instruction::VerifyCheck>& checks,
    const std::vector<StepEvidence>& items);

/// The newest ledger position of a successful write touching a path of a diff or files
/// item; nullopt when there is none.
std::optional<int64_t> latestWriteBackedEvidenceIndex(const evidence::Ledger& ledger,
                                                      const std::vector<StepEvidence>& items);

/// "AGENTS.md:12", the path alone without a line, "project memory" without a path.
std::string checkSource(const instruction::VerifyCheck& check);

/// The numbered items of the turn's latest to-do list, for a step that matched none.
std::string todoInventory(const evidence::Ledger& ledger);

/// Whether a successful tool call of the conversation ran the command.
bool verifyCommandFromSession(const std::vector<provider::Message>* messages,
                              std::string_view command);

/// Whether every path was written (or, unless writesOnly, read or written) by a tool call
/// of the conversation that did not fail.
bool verifyPathsFromSession(const std::vector<provider::Message>* messages,
                            const std::vector<std::string>& paths, bool writesOnly);

/// "; <label>: [\"a\" \"b\"] — cite one as it actually ran, or run the check now", with
/// entries over 80 bytes cut; empty for an empty list.
std::string receiptHint(std::string_view label, const std::vector<std::string>& entries);

/// The trimmed command up to its first blank, tab or line feed.
std::string_view firstWord(std::string_view command);

/// What a call ran, as a command line: a bash call's command; "<tool> <path>" or the tool
/// name for any other call.
std::string extractCommandFromCall(std::string_view name, std::string_view args);

}  // namespace tarnwick::tool::builtin
