/*
 * Converts one agent event into a wire record that owns copies of its data, then writes that
 * record as one JSON object for the page. toWire picks which structured part to fill from the
 * event's kind, using one converter per part. EncodeWire then writes the record through one writer
 * per part. Most fields are left out when they are empty, zero or false, but some are written
 * unconditionally, such as the token counts and the approval rules.
 */
#include "serve/wire.h"

#include <array>

#include "base/json.h"
#include "permission/bash.h"

namespace tarnwick::serve {

namespace {

using event::Kind;

// The positional initialiser must follow wireTool's field order. profile starts empty and is
// filled only when the tool carries a profile.
wireTool wireToolOf(const event::Tool& t) {
  wireTool w{t.ID,        t.Name,       t.Args,    t.Output,   t.Err,       t.ReadOnly,
             t.Truncated, t.DurationMs, t.Partial, t.ParentID, std::nullopt};
  if (t.Profile) w.profile = wireProfile{t.Profile->Model, t.Profile->Effort};
  return w;
}

// Dereferences e.Usage without checking it; toWire calls this only after testing e.Usage.
wireUsage wireUsageOf(const event::Event& e) {
  const provider::Usage& u = *e.Usage;
  wireUsage w;
  w.promptTokens = u.PromptTokens;
  w.completionTokens = u.CompletionTokens;
  w.totalTokens = u.TotalTokens;
  w.cacheHitTokens = u.CacheHitTokens;
  w.cacheMissTokens = u.CacheMissTokens;
  w.reasoningTokens = u.ReasoningTokens;
  if (const auto& d = e.CacheDiagnostics) {
    w.cacheDiagnostics =
        wireCacheDiagnostics{d->PrefixHash,       d->PrefixChanged,   d->PrefixChangeReasons,
                             d->SystemHash,       d->ToolsHash,       d->LogRewriteVersion,
                             d->ToolSchemaTokens, d->CacheMissTokens, d->CacheHitTokens};
  }
  // The session totals come from the event itself, not from the per-call usage.
  w.sessionCacheHitTokens = e.SessionHit;
  w.sessionCacheMissTokens = e.SessionMiss;
  // cost and costUsd receive the same value from the pricing, and currency is set only here. An
  // event without pricing therefore has no currency key, and both cost keys are left out because
  // they stay at zero.
  if (e.Pricing) {
    w.cost = e.Pricing->Cost(u);
    w.costUsd = w.cost;
    w.currency = e.Pricing->Symbol();
  }
  return w;
}

wireApproval wireApprovalOf(const event::Approval& a) {
  wireApproval w{a.ID, a.Tool, a.Subject, {}, {}};
  // Leaving plan mode grants nothing, so there is no rule to name.
  if (a.Tool != "exit_plan_mode") {
    // Both rules are derived from the same tool and subject: one for a grant that lasts the
    // session, one for a grant that is remembered. For exit_plan_mode they stay empty.
    w.sessionRule = permission::SessionGrantRuleForScope(a.Tool, a.Subject);
    w.saveRule = permission::RememberRuleForScope(a.Tool, a.Subject);
  }
  return w;
}

wireAsk wireAskOf(const event::Ask& a) {
  wireAsk w{a.ID, {}};
  w.questions.reserve(a.Questions.size());
  for (const auto& q : a.Questions) {
    // The options are filled one by one below, copying each option's label and description into
    // the wire option type.
    wireAskQuestion wq{q.ID, q.Header, q.Prompt, {}, q.Multi};
    for (const auto& o : q.Options) wq.options.push_back({o.Label, o.Description});
    w.questions.push_back(std::move(wq));
  }
  return w;
}

// Writers for keys left out when their value is empty, zero or false.
void optString(base::JsonWriter& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j.Key(key).String(v);
}
void optInt(base::JsonWriter& j, std::string_view key, int64_t v) {
  if (v != 0) j.Key(key).Int(v);
}
void optBool(base::JsonWriter& j, std::string_view key, bool v) {
  if (v) j.Key(key).Bool(true);
}
void optDouble(base::JsonWriter& j, std::string_view key, double v) {
  // Compares with exact zero, so even a very small nonzero cost is written.
  if (v != 0) j.Key(key).Double(v);
}

// name and readOnly are written even when they are empty or false; the other scalar fields are
// omitted when they are empty, zero or false. A present profile is written as an object, which is
// {} when both model and effort are empty.
void writeTool(base::JsonWriter& j, const wireTool& t) {
  j.BeginObject();
  optString(j, "id", t.id);
  j.Key("name").String(t.name);
  optString(j, "args", t.args);
  optString(j, "output", t.output);
  optString(j, "err", t.err);
  j.Key("readOnly").Bool(t.readOnly);
  optBool(j, "truncated", t.truncated);
  optInt(j, "durationMs", t.durationMs);
  optBool(j, "partial", t.partial);
  optString(j, "parentId", t.parentId);
  if (t.profile) {
    j.Key("profile").BeginObject();
    optString(j, "model", t.profile->model);
    optString(j, "effort", t.profile->effort);
    j.EndObject();
  }
  j.EndObject();
}

// Every field except prefixChangeReasons is written even when it is empty or zero. The reasons
// array is left out entirely when there are none.
void writeDiagnostics(base::JsonWriter& j, const wireCacheDiagnostics& d) {
  j.BeginObject();
  j.Key("prefixHash").String(d.prefixHash);
  j.Key("prefixChanged").Bool(d.prefixChanged);
  if (!d.prefixChangeReasons.empty()) {
    j.Key("prefixChangeReasons").BeginArray();
    for (const auto& r : d.prefixChangeReasons) j.String(r);
    j.EndArray();
  }
  j.Key("systemHash").String(d.systemHash);
  j.Key("toolsHash").String(d.toolsHash);
  j.Key("logRewriteVersion").Int(d.logRewriteVersion);
  j.Key("toolSchemaTokens").Int(d.toolSchemaTokens);
  j.Key("cacheMissTokens").Int(d.cacheMissTokens);
  j.Key("cacheHitTokens").Int(d.cacheHitTokens);
  j.EndObject();
}

// The five per-call token counts and the two session totals are written even at zero.
// reasoningTokens, cost and costUsd are written only when nonzero, and currency whenever it is
// set.
void writeUsage(base::JsonWriter& j, const wireUsage& u) {
  j.BeginObject();
  j.Key("promptTokens").Int(u.promptTokens);
  j.Key("completionTokens").Int(u.completionTokens);
  j.Key("totalTokens").Int(u.totalTokens);
  j.Key("cacheHitTokens").Int(u.cacheHitTokens);
  j.Key("cacheMissTokens").Int(u.cacheMissTokens);
  optInt(j, "reasoningTokens", u.reasoningTokens);
  if (u.cacheDiagnostics) {
    j.Key("cacheDiagnostics");
    writeDiagnostics(j, *u.cacheDiagnostics);
  }
  j.Key("sessionCacheHitTokens").Int(u.sessionCacheHitTokens);
  j.Key("sessionCacheMissTokens").Int(u.sessionCacheMissTokens);
  optDouble(j, "cost", u.cost);
  if (u.currency) j.Key("currency").String(*u.currency);
  optDouble(j, "costUsd", u.costUsd);
  j.EndObject();
}

// Every key is written, so an exit_plan_mode request carries "" for both rule keys.
void writeApproval(base::JsonWriter& j, const wireApproval& a) {
  j.BeginObject();
  j.Key("id").String(a.id);
  j.Key("tool").String(a.tool);
  j.Key("subject").String(a.subject);
  j.Key("sessionRule").String(a.sessionRule);
  j.Key("saveRule").String(a.saveRule);
  j.EndObject();
}

// options is written even as [] for a question without choices. header, description and multi are
// omitted when they are empty or false.
void writeAsk(base::JsonWriter& j, const wireAsk& a) {
  j.BeginObject();
  j.Key("id").String(a.id);
  j.Key("questions").BeginArray();
  for (const auto& q : a.questions) {
    j.BeginObject();
    j.Key("id").String(q.id);
    optString(j, "header", q.header);
    j.Key("prompt").String(q.prompt);
    j.Key("options").BeginArray();
    for (const auto& o : q.options) {
      j.BeginObject();
      j.Key("label").String(o.label);
      optString(j, "description", o.description);
      j.EndObject();
    }
    j.EndArray();
    optBool(j, "multi", q.multi);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

// All four keys are optional, so a compaction event without details encodes as {}.
void writeCompaction(base::JsonWriter& j, const wireCompaction& c) {
  j.BeginObject();
  optString(j, "trigger", c.trigger);
  optInt(j, "messages", c.messages);
  optString(j, "summary", c.summary);
  optString(j, "archive", c.archive);
  j.EndObject();
}

}  // namespace

// text and reasoning are copied for every kind except retry. Only the kinds listed in the switch
// get a structured part.
wireEvent toWire(const event::Event& e) {
  wireEvent w;
  // A provider-retry notice has no wire form: only its empty kind goes out.
  if (e.Kind == Kind::kRetry) return w;
  w.kind = std::string(event::KindName(e.Kind));
  w.text = e.Text;
  w.reasoning = e.Reasoning;
  switch (e.Kind) {
    case Kind::kToolDispatch:
    case Kind::kToolResult:
    case Kind::kToolProgress:
      w.tool = wireToolOf(e.Tool);
      break;
    case Kind::kUsage:
      // A usage event whose Usage is empty gets no usage part.
      if (e.Usage) w.usage = wireUsageOf(e);
      break;
    case Kind::kNotice:
      // Every level except warning is sent as "info".
      w.level = e.Level == event::Level::kWarning ? "warn" : "info";
      break;
    case Kind::kApprovalRequest:
      w.approval = wireApprovalOf(e.Approval);
      break;
    case Kind::kAskRequest:
      w.ask = wireAskOf(e.Ask);
      break;
    case Kind::kTurnDone:
      // err holds the error message only when the finished turn failed.
      if (e.Err) w.err = e.Err.message();
      break;
    case Kind::kCompactionStarted:
    case Kind::kCompactionDone:
      w.compaction = wireCompaction{e.Compaction.Trigger, e.Compaction.Messages,
                                    e.Compaction.Summary, e.Compaction.Archive};
      break;
    default:
      break;
  }
  return w;
}

std::string EncodeWire(const wireEvent& w) {
  base::JsonWriter j;  // HTML-safe
  j.BeginObject();
  // kind is written even when empty, so a retry event encodes as {"kind":""}.
  j.Key("kind").String(w.kind);
  optString(j, "text", w.text);
  optString(j, "reasoning", w.reasoning);
  optString(j, "level", w.level);
  // Each writer receives the writer right after Key, so the part's object becomes that key's
  // value. The order of these lines is the key order in the output.
  if (w.tool) writeTool(j.Key("tool"), *w.tool);
  if (w.usage) writeUsage(j.Key("usage"), *w.usage);
  if (w.approval) writeApproval(j.Key("approval"), *w.approval);
  if (w.ask) writeAsk(j.Key("ask"), *w.ask);
  if (w.compaction) writeCompaction(j.Key("compaction"), *w.compaction);
  optString(j, "err", w.err);
  j.EndObject();
  return j.Take();
}

}  // namespace tarnwick::serve
