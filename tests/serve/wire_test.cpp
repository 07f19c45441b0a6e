/*
 * Pins the exact JSON line each event kind turns into when passed through toWire and then
 * EncodeWire. wireCases builds a table of named events, each paired with the byte-exact object it
 * must produce. One test checks every row. A second test checks that the table holds one event for
 * each of the 18 kinds, so a new kind cannot go untested. Because the comparison is a plain string
 * match, key order, omitted keys and escaping are all part of the contract.
 */
#include "serve/wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick::serve {
namespace {

using event::Event;
using event::Kind;

// Sets only the kind and the text and leaves every other field at its default, so each case spells
// out just the fields it changes.
Event ev(Kind k, std::string text = {}) {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// A single row of the table. The name appears in failure traces, and json is the whole expected
// output compared byte for byte.
struct WireCase {
  std::string name;
  Event event;
  std::string json;
};

std::vector<WireCase> wireCases() {
  std::vector<WireCase> cases;
  // A kind with no payload encodes to nothing but its kind key.
  cases.push_back({"turn_started", ev(Kind::kTurnStarted), R"({"kind":"turn_started"})"});
  {
    Event e = ev(Kind::kReasoning);
    e.Reasoning = "think";
    cases.push_back({"reasoning", e, R"({"kind":"reasoning","reasoning":"think"})"});
  }
  cases.push_back({"text_html_escaped", ev(Kind::kText, "a<b>&c\n\"q\""),
                   R"({"kind":"text","text":"a\u003cb\u003e\u0026c\n\"q\""})"});
  cases.push_back({"message", ev(Kind::kMessage, "done"), R"({"kind":"message","text":"done"})"});
  {
    // Diff and Added are set here but are missing from the expected object, so a dispatch does not
    // send them. readOnly is sent even when it is false, and args travels as an escaped string,
    // not as nested JSON.
    Event e = ev(Kind::kToolDispatch);
    e.Tool.ID = "c1";
    e.Tool.Name = "bash";
    e.Tool.Args = R"({"command":"ls"})";
    e.Tool.Diff = "--- a\n+++ b\n";
    e.Tool.Added = 3;
    cases.push_back(
        {"tool_dispatch_not_read_only_no_diff", e,
         R"({"kind":"tool_dispatch","tool":{"id":"c1","name":"bash","args":"{\"command\":\"ls\"}","readOnly":false}})"});
  }
  {
    // Every tool field is filled in, which fixes the key order from id through profile. The
    // profile's empty second member is left out, so only model appears.
    Event e = ev(Kind::kToolResult);
    e.Tool.ID = "c2";
    e.Tool.Name = "read_file";
    e.Tool.Output = "x";
    e.Tool.Err = "boom";
    e.Tool.ReadOnly = true;
    e.Tool.Truncated = true;
    e.Tool.DurationMs = 42;
    e.Tool.Partial = true;
    e.Tool.ParentID = "p1";
    e.Tool.Profile = std::make_shared<event::Profile>(event::Profile{"m1", ""});
    cases.push_back(
        {"tool_result_all_fields", e,
         R"({"kind":"tool_result","tool":{"id":"c2","name":"read_file","output":"x","err":"boom","readOnly":true,"truncated":true,"durationMs":42,"partial":true,"parentId":"p1","profile":{"model":"m1"}}})"});
  }
  {
    // An empty tool id is omitted, but readOnly:false is still written.
    Event e = ev(Kind::kToolProgress);
    e.Tool.Name = "bash";
    e.Tool.Output = "line\n";
    cases.push_back(
        {"tool_progress", e,
         R"({"kind":"tool_progress","tool":{"name":"bash","output":"line\n","readOnly":false}})"});
  }
  // A usage event with no Usage record sends no usage object at all.
  cases.push_back({"usage_without_record", ev(Kind::kUsage), R"({"kind":"usage"})"});
  {
    // The expected cost of 0.0105 equals (1000×0.5 + 3000×2 + 500×8) / 1,000,000. That lines up
    // the hit tokens, miss tokens and completion tokens against the first three Pricing values.
    // The value appears as both cost and costUsd, with currency "$".
    Event e = ev(Kind::kUsage);
    e.Usage =
        std::make_shared<provider::Usage>(provider::Usage{4000, 500, 4500, 1000, 3000, 0, "stop"});
    e.Pricing = std::make_shared<provider::Pricing>(provider::Pricing{0.5, 2, 8, "$"});
    e.SessionHit = 7;
    e.SessionMiss = 9;
    cases.push_back(
        {"usage_priced", e,
         R"({"kind":"usage","usage":{"promptTokens":4000,"completionTokens":500,"totalTokens":4500,"cacheHitTokens":1000,"cacheMissTokens":3000,"sessionCacheHitTokens":7,"sessionCacheMissTokens":9,"cost":0.0105,"currency":"$","costUsd":0.0105}})"});
  }
  {
    // A default-constructed Pricing gives no cost keys, and its currency comes out as "¥".
    // reasoningTokens appears here because it is 12, and it is absent in the rows where it is 0.
    // The zero-valued diagnostics fields are still written, and prefixChangeReasons is absent when
    // it is empty.
    Event e = ev(Kind::kUsage);
    e.Usage = std::make_shared<provider::Usage>(provider::Usage{0, 0, 0, 0, 0, 12, ""});
    e.Pricing = std::make_shared<provider::Pricing>();
    auto d = std::make_shared<event::CacheDiagnostics>();
    d->PrefixHash = "ph";
    d->SystemHash = "sh";
    d->ToolsHash = "th";
    d->ToolSchemaTokens = 5;
    e.CacheDiagnostics = d;
    cases.push_back(
        {"usage_free_default_currency_diagnostics", e,
         R"({"kind":"usage","usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"reasoningTokens":12,"cacheDiagnostics":{"prefixHash":"ph","prefixChanged":false,"systemHash":"sh","toolsHash":"th","logRewriteVersion":0,"toolSchemaTokens":5,"cacheMissTokens":0,"cacheHitTokens":0},"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"currency":"¥"}})"});
  }
  {
    // With no Pricing at all, both currency and the cost keys are absent. The change reasons keep
    // the order they were added in.
    Event e = ev(Kind::kUsage);
    e.Usage = std::make_shared<provider::Usage>(provider::Usage{1, 2, 3, 0, 1, 0, ""});
    auto d = std::make_shared<event::CacheDiagnostics>();
    d->PrefixChanged = true;
    d->PrefixChangeReasons = {"tools", "system"};
    d->LogRewriteVersion = 2;
    d->CacheMissTokens = 1;
    e.CacheDiagnostics = d;
    cases.push_back(
        {"usage_unpriced_with_reasons", e,
         R"({"kind":"usage","usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3,"cacheHitTokens":0,"cacheMissTokens":1,"cacheDiagnostics":{"prefixHash":"","prefixChanged":true,"prefixChangeReasons":["tools","system"],"systemHash":"","toolsHash":"","logRewriteVersion":2,"toolSchemaTokens":0,"cacheMissTokens":1,"cacheHitTokens":0},"sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})"});
  }
  {
    // A warning-level notice is sent as "warn", and its text goes through the same HTML-style
    // escaping as text events.
    Event e = ev(Kind::kNotice, "<b>careful</b> & go");
    e.Level = event::Level::kWarning;
    cases.push_back(
        {"notice_warn_escaped", e,
         R"({"kind":"notice","text":"\u003cb\u003ecareful\u003c/b\u003e \u0026 go","level":"warn"})"});
  }
  cases.push_back(
      {"notice_info", ev(Kind::kNotice, "hi"), R"({"kind":"notice","text":"hi","level":"info"})"});
  {
    // A level value with no named case still encodes as "info".
    Event e = ev(Kind::kNotice, "odd");
    e.Level = static_cast<event::Level>(2);
    cases.push_back(
        {"notice_other_level_is_info", e, R"({"kind":"notice","text":"odd","level":"info"})"});
  }
  {
    Event e = ev(Kind::kPhase, "planning");
    e.Level = event::Level::kWarning;  // only notices carry a level
    cases.push_back({"phase_no_level", e, R"({"kind":"phase","text":"planning"})"});
  }
  {
    // A file-writing tool yields the rule "Edit" for both the session rule and the save rule.
    Event e = ev(Kind::kApprovalRequest);
    e.Approval = {"a1", "write_file", "src/x.go"};
    cases.push_back(
        {"approval_file_tool", e,
         R"({"kind":"approval_request","approval":{"id":"a1","tool":"write_file","subject":"src/x.go","sessionRule":"Edit","saveRule":"Edit"}})"});
  }
  {
    // For bash, the rule is the subject with ":*" appended, inside Bash(...). The raw string needs
    // the j delimiter because the JSON contains the sequence )" that would otherwise end the
    // literal.
    Event e = ev(Kind::kApprovalRequest);
    e.Approval = {"a2", "bash", "npm run build"};
    cases.push_back(
        {"approval_bash_prefix", e,
         R"j({"kind":"approval_request","approval":{"id":"a2","tool":"bash","subject":"npm run build","sessionRule":"Bash(npm run build:*)","saveRule":"Bash(npm run build:*)"}})j"});
  }
  {
    // exit_plan_mode grants nothing, so both rules are empty strings rather than missing keys.
    Event e = ev(Kind::kApprovalRequest);
    e.Approval = {"a3", "exit_plan_mode", "the plan"};
    cases.push_back(
        {"approval_exit_plan_grants_nothing", e,
         R"({"kind":"approval_request","approval":{"id":"a3","tool":"exit_plan_mode","subject":"the plan","sessionRule":"","saveRule":""}})"});
  }
  {
    // A request with no questions still sends an empty questions array.
    Event e = ev(Kind::kAskRequest);
    e.Ask.ID = "q0";
    cases.push_back(
        {"ask_without_questions", e, R"({"kind":"ask_request","ask":{"id":"q0","questions":[]}})"});
  }
  {
    // An empty header, an empty option description and a false multi are all omitted. The options
    // array is always present, even when it is empty.
    Event e = ev(Kind::kAskRequest);
    e.Ask.ID = "q1";
    e.Ask.Questions.push_back({"x", "", "Pick?", {}, false});
    e.Ask.Questions.push_back({"y", "Hdr", "Many?", {{"A", ""}, {"B", "second"}}, true});
    cases.push_back(
        {"ask_options", e,
         R"({"kind":"ask_request","ask":{"id":"q1","questions":[{"id":"x","prompt":"Pick?","options":[]},{"id":"y","header":"Hdr","prompt":"Many?","options":[{"label":"A"},{"label":"B","description":"second"}],"multi":true}]}})"});
  }
  cases.push_back(
      {"turn_done_ok", ev(Kind::kTurnDone, "end"), R"({"kind":"turn_done","text":"end"})"});
  {
    // A failed turn sends the error's message as err. No text key appears because the text is
    // empty.
    Event e = ev(Kind::kTurnDone);
    e.Err = base::NewError("model: overloaded");
    cases.push_back({"turn_done_failed", e, R"({"kind":"turn_done","err":"model: overloaded"})"});
  }
  {
    Event e = ev(Kind::kNotice, "x");
    e.Err = base::NewError("ignored");  // only turn_done reports an error
    cases.push_back({"notice_error_not_sent", e, R"({"kind":"notice","text":"x","level":"info"})"});
  }
  {
    Event e = ev(Kind::kCompactionStarted);
    e.Compaction.Trigger = "auto";
    cases.push_back({"compaction_started", e,
                     R"({"kind":"compaction_started","compaction":{"trigger":"auto"}})"});
  }
  {
    // Aggregate initialisation fills trigger, messages, summary and archive in that order, and the
    // expected object keeps that order.
    Event e = ev(Kind::kCompactionDone);
    e.Compaction = {"manual", 12, "sum", "/tmp/a.jsonl"};
    cases.push_back(
        {"compaction_done", e,
         R"({"kind":"compaction_done","compaction":{"trigger":"manual","messages":12,"summary":"sum","archive":"/tmp/a.jsonl"}})"});
  }
  cases.push_back(
      {"mcp_surface_ready", ev(Kind::kMCPSurfaceReady), R"({"kind":"mcp_surface_ready"})"});
  {
    // Retry has no wire form. Its text, reasoning and retry counts are all dropped, and the kind
    // encodes as an empty string.
    Event e = ev(Kind::kRetry, "retrying");
    e.Reasoning = "r";
    e.RetryAttempt = 2;
    e.RetryMax = 5;
    cases.push_back({"retry_has_no_wire_form", e, R"({"kind":""})"});
  }
  cases.push_back(
      {"steer", ev(Kind::kSteer, "also this"), R"({"kind":"steer","text":"also this"})"});
  return cases;
}

// SCOPED_TRACE tags any failure with the row name, so a mismatch points to its case.
TEST(WireEncoding, EveryKindGivesItsExactObject) {
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    std::string got = EncodeWire(toWire(c.event));
    EXPECT_EQ(got, c.json);
    // An encoded event must fit on one line, so every newline in the content has to arrive
    // escaped.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// This assumes the kinds are numbered 0 through 17. Each row marks its kind, and any index left
// unmarked is reported by number.
TEST(WireEncoding, TableCoversEveryKind) {
  std::vector<bool> seen(18, false);
  for (const auto& c : wireCases()) seen[static_cast<int>(c.event.Kind)] = true;
  for (int k = 0; k < 18; ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

}  // namespace
}  // namespace tarnwick::serve
