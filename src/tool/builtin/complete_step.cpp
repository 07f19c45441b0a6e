// complete_step: signs off one plan step, only with proof. Evidence that can be checked is
// checked against the turn's ledger, then against the conversation's tool calls; a step
// must match the turn's to-do list when there is one; and evidence of files written this
// turn requires the project's verify checks to have run after the latest such write.
#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "evidence/command.h"
#include "evidence/ledger.h"
#include "instruction/verify_check.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/step_check.h"
#include "tool/builtin/tables.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::string_view kCompleteStepDescription =
    "Record the evidence-backed completion of ONE step of an approved plan. Call it as you "
    "finish each step instead of silently moving on: it signs the step off with PROOF it is "
    "done — the verification you ran (command + result), the diff/files you changed, or a "
    "manual check. A completion with no evidence is REJECTED, so don't claim a step is done "
    "until you can show why. The host advances the task list for you when you sign off — it "
    "marks this step completed and moves the next to in_progress, so you don't need a separate "
    "todo_write to mark completions. Fields: `step` (which step — its title or number, "
    "matching the task list), `result` (what is now true/changed), `evidence` (≥1 item, each "
    "with `kind` = verification|diff|files|manual and a `summary`, plus optional "
    "`command`/`paths`), and optional `notes`.";

// The schema's minItems, enum and required lists are not enforced by the decoder, so validate and
// the evidence checks apply the same rules themselves.
constexpr std::string_view kCompleteStepSchema = R"json({
  "type": "object",
  "properties": {
    "step": {
      "type": "string",
      "description": "Which plan step this completes — its title or number, matching the task list."
    },
    "result": {
      "type": "string",
      "description": "What is now true or changed as a result of finishing this step."
    },
    "evidence": {
      "type": "array",
      "minItems": 1,
      "description": "Proof the step is done. At least one item is required.",
      "items": {
        "type": "object",
        "properties": {
          "kind": {
            "type": "string",
            "enum": [
              "verification",
              "diff",
              "files",
              "manual"
            ],
            "description": "verification = a command/test was run (command REQUIRED); diff = a concrete code change (paths REQUIRED); files = files created/edited/inspected (paths REQUIRED); manual = a manual check."
          },
          "summary": {
            "type": "string",
            "description": "The evidence itself: the test result, what the diff does, or what was confirmed."
          },
          "command": {
            "type": "string",
            "description": "REQUIRED for verification evidence: the command as it actually ran (e.g. \"go test ./...\") — it is checked against this session's real command history."
          },
          "paths": {
            "type": "array",
            "items": {
              "type": "string"
            },
            "description": "REQUIRED for diff/files evidence: the files this evidence refers to, as the paths were passed to the tools that touched them."
          }
        },
        "required": [
          "kind",
          "summary"
        ]
      }
    },
    "notes": {
      "type": "string",
      "description": "Optional caveats, follow-ups, or anything deferred."
    }
  },
  "required": [
    "step",
    "result",
    "evidence"
  ]
})json";

// Decoded arguments; a null evidence item stays a default StepEvidence.
struct StepArgs {
  std::string step;
  std::string result;
  std::vector<StepEvidence> evidence;
  std::string notes;
};

// Evidence items are objects, so each one is serialised again and read with its own ArgReader.
// That applies the same key matching and type rules as the top-level fields.
std::expected<StepArgs, base::Error> decodeArgs(std::string_view args) {
  ArgReader r(args);
  StepArgs a;
  r.String("step", a.step);
  r.String("result", a.result);
  r.String("notes", a.notes);
  if (const nlohmann::json* raw = r.Raw("evidence"); raw && !raw->is_null()) {
    if (!raw->is_array()) {
      r.Mismatch("evidence", *raw, "[]builtin.stepEvidence");
    } else {
      for (const nlohmann::json& item : *raw) {
        StepEvidence e;
        // A null item is appended as an empty StepEvidence and then faces the same checks as any
        // other item.
        if (!item.is_null()) {
          if (!item.is_object()) {
            // A non-object item records a mismatch and ends the loop; the recorded error makes the
            // function fail at the final Err() check.
            r.Mismatch("evidence", item, "builtin.stepEvidence");
            break;
          }
          ArgReader ir(item.dump());
          ir.String("kind", e.Kind);
          ir.String("summary", e.Summary);
          ir.String("command", e.Command);
          ir.Strings("paths", e.Paths);
          // An item's failure is returned at once, ahead of any failure already recorded for the
          // top-level fields.
          if (ir.Err()) return base::Fail(invalidArgs(ir.Err()));
        }
        a.evidence.push_back(std::move(e));
      }
    }
  }
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  return a;
}

// The checks run in order and the first failure is returned. Evidence is numbered from 1, so a
// second item of kind "test" gives "evidence 2: invalid kind \"test\" ...".
base::Error validate(const StepArgs& a) {
  if (base::TrimSpace(a.step).empty()) {
    return base::NewError("step is required — name the plan step you are completing");
  }
  if (base::TrimSpace(a.result).empty()) {
    return base::NewError("result is required — state what is now true after finishing this step");
  }
  if (a.evidence.empty()) {
    return base::NewError(
        "at least one evidence item is required — don't mark a step complete without showing "
        "why it's done (run a check, cite the diff, or confirm manually)");
  }
  for (size_t i = 0; i < a.evidence.size(); ++i) {
    const StepEvidence& e = a.evidence[i];
    if (!isEvidenceKind(e.Kind)) {
      return base::NewError(
          fmt::format("evidence {}: invalid kind {} (want verification|diff|files|manual)", i + 1,
                      base::GoQuote(e.Kind)));
    }
    // A summary of blanks alone counts as missing.
    if (base::TrimSpace(e.Summary).empty()) {
      return base::NewError(fmt::format(
          "evidence {}: summary is required — the evidence is the summary, not just its kind",
          i + 1));
    }
  }
  return {};
}

class CompleteStepTool final : public Tool {
 public:
  std::string Description() const override { return std::string(kCompleteStepDescription); }
  std::string Name() const override { return "complete_step"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kCompleteStepSchema); }

  // The steps run in a fixed order: decode, validate, check evidence against the ledger and
  // messages, match the to-do step, then check the project's verify checks. Any failure rejects
  // the call with no result text.
  Result Execute(const base::Context& ctx, std::string_view args) override {
    auto a = decodeArgs(args);
    if (!a) return {"", a.error()};
    if (base::Error err = validate(*a)) return {"", err};
    // The ledger may be empty and messages may be null; the verify functions receive them as they
    // are.
    evidence::Ledger ledger = evidence::FromContext(ctx);
    const std::vector<provider::Message>* messages = evidence::SessionMessagesFromContext(ctx);
    auto counts = verifyStepEvidence(ledger, messages, a->evidence);
    if (!counts) return {"", counts.error()};
    auto todo = verifyTodoStep(ledger, a->step);
    if (!todo) return {"", todo.error()};
    auto checks = verifyProjectChecks(ledger, instruction::FromContext(ctx), a->evidence);
    if (!checks) return {"", checks.error()};

    std::vector<std::string> kinds;
    for (const StepEvidence& e : a->evidence) kinds.push_back(e.Kind);
    std::string parts;
    // Host evidence counts are reported only when a ledger exists.
    if (ledger) {
      parts += fmt::format(" Host evidence: host-verified {}, manual/unverified {}.",
                           counts->hostVerified, counts->manual);
    }
    if (*todo) parts += fmt::format(" Todo step: todo-matched {}.", **todo);
    // The checks count is mentioned only when it is above zero.
    if (*checks > 0) parts += fmt::format(" Project checks: project checks {}.", *checks);
    // Example: step "2" with verification and diff items gives "Step \"2\" signed off with 2
    // evidence item(s) [verification, diff]." followed by the extra parts.
    return {fmt::format("Step {} signed off with {} evidence item(s) [{}].{} The host advanced "
                        "the task list; continue with the next step.",
                        base::GoQuote(a->step), a->evidence.size(), fmt::join(kinds, ", "), parts),
            {}};
  }
};

}  // namespace

std::shared_ptr<Tool> NewCompleteStep() { return std::make_shared<CompleteStepTool>(); }

}  // namespace tarnwick::tool::builtin
