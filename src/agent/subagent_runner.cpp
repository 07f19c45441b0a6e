/*
 * Builds a sub-agent's working pieces from its parent: a cut-down tool registry, hooks reduced to
 * the tool-call hooks, a sink that files each tool event under the parent's call ID, and the
 * parent's gate and hooks carried through the context. RunSubAgentWithSession is the only function
 * here that runs anything. It drives one prompt through a new agent and then reads the answer back
 * out of the session it was given.
 */
#include "agent/subagent_runner.h"

#include <set>

#include "base/text.h"

namespace tarnwick::agent {
namespace {

// SubagentMetaTools copies this list. PlannerToolRegistry also removes these names from the
// planner's tools, with kPlannerExclusions added to them.
constexpr const char* kMetaTools[] = {"task",           "run_skill", "read_skill",
                                      "install_skill",  "install_source", "explore",
                                      "research",       "review",    "security_review"};
constexpr const char* kPlannerExclusions[] = {"ask",           "bash_output", "complete_step",
                                              "slash_command", "todo_write",  "wait"};

// Wraps the parent's hooks. PreToolUse and PostToolUse go straight through to h_. Every other hook
// answers as if it were absent: PostLLMCall hands the reasoning back unchanged, PreCompact gives
// no focus text and SubagentStop does nothing.
class ToolHooksOnly final : public ToolHooks {
 public:
  explicit ToolHooksOnly(std::shared_ptr<ToolHooks> h) : h_(std::move(h)) {}
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view reasoning, int) override {
    return std::string(reasoning);
  }
  void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output) override {
    h_->PostToolUse(ctx, tool, args, output);
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  HookBlock PreToolUse(const base::Context& ctx, std::string_view tool,
                       std::string_view args) override {
    return h_->PreToolUse(ctx, tool, args);
  }
  void SubagentStop(const base::Context&, std::string_view) override {}

 private:
  std::shared_ptr<ToolHooks> h_;
};

const base::ContextKey<ParentChecks> kParentChecksKey{"agent-parent-checks"};

}  // namespace

base::Context WithParentChecks(const base::Context& ctx, std::shared_ptr<agent::Gate> gate,
                               std::shared_ptr<ToolHooks> hooks) {
  // Nothing is stored when both are absent, so ParentChecksFrom gives an empty ParentChecks here
  // just as for the original ctx. When only one of the two is present, it is stored with the other
  // left null.
  if (!gate && !hooks) return ctx;
  return ctx.WithValue(kParentChecksKey, ParentChecks{std::move(gate), std::move(hooks)});
}

ParentChecks ParentChecksFrom(const base::Context& ctx) {
  const ParentChecks* c = ctx.Value(kParentChecksKey);
  // Returns a copy of the stored struct, so the caller shares the gate and hooks objects but not
  // the struct itself.
  return c ? *c : ParentChecks{};
}

std::vector<std::string> SubagentMetaTools() {
  return std::vector<std::string>(std::begin(kMetaTools), std::end(kMetaTools));
}

std::expected<std::string, base::Error> RunSubAgentWithSession(
    const base::Context& ctx, std::shared_ptr<provider::Provider> prov,
    std::shared_ptr<tool::Registry> reg, std::shared_ptr<Session> session,
    std::string_view prompt, AgentOptions opts, std::shared_ptr<event::Sink> sink) {
  // The answer is read back from this session after the run, so a missing session is rejected
  // before any agent is built.
  if (!session) return base::Fail(base::NewError("sub-agent session is nil"));
  auto a = New(std::move(prov), std::move(reg), session, std::move(sink), std::move(opts));
  if (auto st = a->Run(ctx, Input(std::string(prompt))); !st) {
    return base::Fail(base::Wrap("sub-agent", st.error()));
  }
  std::vector<provider::Message> msgs = session->Snapshot();
  // Walks from the newest message to the oldest and skips blank assistant messages. For example,
  // [assistant "Found it.", tool result, assistant "  "] yields "Found it.". The text is returned
  // untrimmed.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != provider::kRoleAssistant) continue;
    std::string text = provider::ContentString(it->Content);
    if (!base::TrimSpace(text).empty()) return text;
  }
  return base::Fail(base::NewError("sub-agent finished without producing a final answer"));
}

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry& parent,
                                               const std::vector<std::string>& requested,
                                               const std::vector<std::string>& excluded) {
  // An excluded name wins over a requested one: requested {"read","bash"} with excluded {"bash"}
  // keeps only read. A requested name that parent lacks is dropped because Get finds nothing for
  // it.
  std::set<std::string, std::less<>> skip(excluded.begin(), excluded.end());
  auto out = tool::NewRegistry();
  const std::vector<std::string> names = requested.empty() ? parent.Names() : requested;
  for (const std::string& n : names) {
    if (skip.contains(n)) continue;
    if (auto t = parent.Get(n)) out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* parent,
                                                       const std::vector<std::string>& excluded) {
  std::set<std::string, std::less<>> skip(excluded.begin(), excluded.end());
  auto out = tool::NewRegistry();
  if (!parent) return out;
  for (const std::string& n : parent->Names()) {
    if (skip.contains(n)) continue;
    // Exclusion is checked first, and a remaining tool is kept only if the tool itself reports
    // ReadOnly.
    if (auto t = parent->Get(n); t && t->ReadOnly()) out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent) {
  std::vector<std::string> excluded = SubagentMetaTools();
  excluded.insert(excluded.end(), std::begin(kPlannerExclusions), std::end(kPlannerExclusions));
  return FilterReadOnlyRegistry(parent, excluded);
}

std::shared_ptr<event::Sink> subSinkFor(std::string parentID, std::shared_ptr<event::Sink> sink) {
  return std::make_shared<event::FuncSink>(
      [parentID = std::move(parentID), sink = std::move(sink)](const event::Event& e) {
        if (e.Kind != event::Kind::kToolDispatch && e.Kind != event::Kind::kToolResult) return;
        event::Event c = e;
        c.Tool.ParentID = parentID;
        // With parentID "call_7", a sub-agent tool ID "t1" becomes "call_7/t1". The event is
        // copied because e arrives const.
        c.Tool.ID = parentID + "/" + e.Tool.ID;
        sink->Emit(c);
      });
}

std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx,
                                        std::shared_ptr<event::Sink> fallback) {
  CallInfo call = CallContext(ctx);
  // Falls back both when ctx carries no call and when the call it carries has a null sink.
  if (!call.Present || !call.Sink) return fallback;
  return subSinkFor(call.ParentID, call.Sink);
}

std::shared_ptr<event::Sink> subSink(const base::Context& ctx) {
  return NestedSink(ctx, event::NopSink());
}

std::shared_ptr<ToolHooks> SubagentToolHooks(std::shared_ptr<ToolHooks> parent) {
  // A null parent stays null instead of being wrapped, so the sub-agent gets no hooks rather than
  // a wrapper around nothing.
  if (!parent) return nullptr;
  return std::make_shared<ToolHooksOnly>(std::move(parent));
}

}  // namespace tarnwick::agent
