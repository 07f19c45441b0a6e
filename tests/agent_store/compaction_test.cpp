// Compaction, the automatic check, pruning, archives and the partial folds, with the
// in-process scripted model as the summariser.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "agent/log_file.h"
#include "compaction_rig.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::Call;
using storetest::FocusHooks;
using storetest::ModeOf;
using storetest::Msg;
using storetest::Rig;
using storetest::Sized;
using storetest::ToolResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::DoneChunk;
using testsupport::ErrorChunk;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::TextChunk;
using K = event::Kind;

// Default context for the tests where cancellation plays no part.
const base::Context kCtx;

// Returns the sorted paths in dir; the error_code overload makes a missing directory yield an
// empty list instead of throwing.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A conversation whose fold range (in a window of 4000, budget 2000 tokens at 4 bytes a
// token) is: a 4000-byte plan, its tool result, the small user turn "also" and the
// 4000-byte answer "q"; the tail is "s", "done" and "next".
std::vector<provider::Message> longConversation() {
  // The plan carries call c1 and its result follows it, so plan and result fall on the same side
  // of the tail boundary.
  provider::Message plan = Sized("assistant", 4000, 'p');
  plan.ToolCalls.push_back({"c1", "read", "{}"});
  return {Msg("system", "sys"),
          Msg("user", "task"),
          plan,
          ToolResult("c1", "read", std::string(4000, 'r')),
          Msg("user", "also"),
          Sized("assistant", 4000, 'q'),
          Sized("assistant", 4000, 's'),
          Msg("assistant", "done"),
          Msg("user", "next")};
}

// The exact text a summary message holds for summary s; the summariser's answer is trimmed of
// surrounding whitespace before it goes in.
std::string expectedSummary(std::string_view s) {
  return "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to "
         "save context):\n" +
         std::string(s) + "\n</compaction-summary>";
}

TEST(Compaction, FoldsTheMiddleIntoTheExactSummaryAfterArchivingIt) {
  testing::TempTree tmp;
  // The Rig is built once without hooks, then rebuilt below after they are set, because build
  // copies the hooks pointer.
  Rig rig({.ContextWindow = 4000, .ArchiveDir = tmp.path("archive"), .Temperature = 0.3},
          {TextAnswer("  ## Goal\n- ship it\n ")});
  auto hooks = std::make_shared<FocusHooks>("hook text");
  rig.hooks = hooks;
  rig.build({.ContextWindow = 4000, .ArchiveDir = tmp.path("archive"), .Temperature = 0.3});
  auto before = longConversation();
  rig.set(before);

  // The caller's focus keeps its surrounding spaces, as the summariser request below shows.
  ASSERT_TRUE(rig.c->CompactNow(kCtx, "  keep the API  "));

  auto after = rig.messages();
  // Seven messages: system, task, the kept turn "also", the summary, then the three tail messages.
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // Kept turns from the fold range go before the summary, in their original order.
  EXPECT_EQ(after[2], before[4]) << "the small user turn is kept verbatim";
  EXPECT_EQ(after[3], Msg("user", expectedSummary("## Goal\n- ship it")));
  EXPECT_EQ(std::vector(after.begin() + 4, after.end()),
            std::vector(before.begin() + 6, before.end()));
  // One fold is one rewrite of the log.
  EXPECT_EQ(rig.session->RewriteVersion(), 1);
  EXPECT_THAT(hooks->triggers, ElementsAre("manual"));

  // The summariser saw the whole fold range, kept turn included, and the focus.
  auto reqs = rig.prov->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].Messages.size(), 2u);
  // The focus section lists the caller's focus first and then the hook text, each on its own line.
  EXPECT_EQ(*reqs[0].Messages[0].Content.Text(),
            std::string(SummarizerPrompt()) +
                "\n\nAdditional focus for this compaction (prioritize keeping this):\nkeep the API "
                " \nhook text");
  EXPECT_EQ(*reqs[0].Messages[1].Content.Text(),
            renderTranscript({before[2], before[3], before[4], before[5]}));
  EXPECT_TRUE(reqs[0].Tools.empty());
  // The summariser request gets MaxTokens 0 and the configured temperature 0.3.
  EXPECT_EQ(reqs[0].MaxTokens, 0);
  EXPECT_DOUBLE_EQ(reqs[0].Temperature, 0.3);

  // Events 12 and 13; the archive holds exactly the folded messages.
  auto events = rig.sink->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, K::kCompactionStarted);
  EXPECT_EQ(events[0].Compaction.Trigger, "manual");
  EXPECT_EQ(events[1].Kind, K::kCompactionDone);
  EXPECT_EQ(events[1].Compaction.Trigger, "manual");
  // Messages counts only the three folded messages, not the kept turn.
  EXPECT_EQ(events[1].Compaction.Messages, 3);
  EXPECT_EQ(events[1].Compaction.Summary, "## Goal\n- ship it");
  std::string archive = events[1].Compaction.Archive;
  EXPECT_THAT(filesIn(tmp.path("archive")), ElementsAre(archive));
  // The archive is the folded messages in log encoding; the kept turn is not in it.
  EXPECT_EQ(testing::TempTree::read(archive), EncodeLog({before[2], before[3], before[5]}));
  EXPECT_EQ(ModeOf(archive), 0644);  // 0666 under the usual umask

  // The log keeps the marker HTML-escaped and reads back unchanged.
  std::string log = tmp.path("log.jsonl");
  ASSERT_TRUE(Save(*rig.session, log));
  EXPECT_THAT(testing::TempTree::read(log), HasSubstr("\\u003ccompaction-summary\\u003e"));
  EXPECT_EQ((*LoadSession(log))->Snapshot(), after);
}

TEST(Compaction, ASecondCompactionFoldsAnEarlierSummaryBehindKeptTurns) {
  Rig rig({.ContextWindow = 4000}, {TextAnswer("first"), TextAnswer("second")});
  rig.set(longConversation());
  // The first fold leaves [sys, task, also, summary, s, done, next], as noted below.
  ASSERT_TRUE(rig.c->CompactNow(kCtx, ""));
  // [sys, task, also, summary, s, done, next] and more work after it.
  rig.session->Add(Sized("assistant", 4000, 'X'));
  rig.session->Add(Sized("assistant", 4000, 'Y'));
  rig.session->Add(Msg("user", "go"));
  // The earlier summary now sits behind "also" rather than right after the pinned prefix, so it is
  // not pinned and falls into the fold range.
  ASSERT_TRUE(rig.c->CompactNow(kCtx, ""));
  auto reqs = rig.prov->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(
      *reqs[1].Messages[1].Content.Text(),
      StartsWith("[user]\nalso\n\n[user]\n" + expectedSummary("first") + "\n\n[assistant]\nsss"));
  auto after = rig.messages();
  // System, task, the kept "also" and "next", the new summary, then X, Y and "go" as the tail.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[2], Msg("user", "also"));
  EXPECT_EQ(after[3], Msg("user", "next"));
  EXPECT_EQ(after[4], Msg("user", expectedSummary("second")));
  EXPECT_EQ(after[5], Sized("assistant", 4000, 'X'));
  // The earlier summary, the 's' answer and "done" are folded, while "also" and "next" are kept.
  EXPECT_EQ(rig.sink->OfKind(K::kCompactionDone).back().Compaction.Messages, 3);
  EXPECT_EQ(rig.session->RewriteVersion(), 2);
}

// The last argument of compact forces the fold; unforced, a fold range below the minimum estimate
// is skipped without any event.
TEST(Compaction, SmallOrEmptyFoldsNeedForce) {
  // One assistant message in the fold range; its estimate is 4 plus its code points.
  auto conversation = [](size_t chars) {
    return std::vector<provider::Message>{Msg("system", "s"), Msg("user", "q"),
                                          Sized("assistant", chars), Msg("user", "1"),
                                          Msg("assistant", "2")};
  };
  {
    // Rig({}) leaves the window unknown; as the second block shows, the fold range is the sized
    // assistant message alone and "1" and "2" stay as the tail.
    Rig rig({}, {TextAnswer("sum")});
    rig.set(conversation(395));  // estimate 399
    // 399 tokens is under the minimum of 400, so nothing happens, no event and no model call, yet
    // the call reports success.
    ASSERT_TRUE(rig.c->compact(kCtx, "auto", "", false));
    EXPECT_TRUE(rig.sink->Events().empty());
    EXPECT_EQ(rig.prov->CallCount(), 0u);
    // Forced, the same range is summarised.
    ASSERT_TRUE(rig.c->compact(kCtx, "auto", "", true));
    EXPECT_EQ(rig.prov->CallCount(), 1u);
  }
  {
    Rig rig({}, {TextAnswer("sum")});
    rig.set(conversation(396));  // estimate 400
    // 400 tokens reaches the minimum, so the unforced automatic compaction proceeds.
    ASSERT_TRUE(rig.c->compact(kCtx, "auto", "", false));
    EXPECT_EQ(rig.prov->CallCount(), 1u);
    EXPECT_EQ(rig.messages()[2], Msg("user", expectedSummary("sum")));
  }
  {
    // Only small user turns in the range: nothing to fold, even forced.
    Rig rig({.ContextWindow = 100000});
    rig.set({Msg("system", "s"), Msg("user", "a"), Msg("user", "b"), Msg("user", "c"),
             Msg("user", "d")});
    // Every message in the range is a small user turn that would be kept, so the fold is empty and
    // CompactNow succeeds without events or a rewrite.
    ASSERT_TRUE(rig.c->CompactNow(kCtx, ""));
    EXPECT_TRUE(rig.sink->Events().empty());
    EXPECT_EQ(rig.session->RewriteVersion(), 0);
  }
  {
    // A single large message is enough once the plan falls back to a minimum of one.
    Rig rig({.ContextWindow = 100000}, {TextAnswer("sum")});
    // The 2000-byte message estimates 2004 tokens, over the minimum; nothing follows it, so it is
    // the whole fold and no tail remains, as in the three-message planning case.
    rig.set({Msg("system", "s"), Msg("user", "q"), Sized("assistant", 2000)});
    ASSERT_TRUE(rig.c->compact(kCtx, "auto", "", false));
    EXPECT_EQ(rig.messages(), (std::vector{Msg("system", "s"), Msg("user", "q"),
                                           Msg("user", expectedSummary("sum"))}));
  }
}

TEST(Compaction, FailuresLeaveTheConversationAlone) {
  testing::TempTree tmp;
  // A regular file used as a parent directory, so creating an archive directory under it fails.
  std::string blocker = tmp.write("blocker", "file");
  struct Case {
    const char* name;
    ScriptedCall call;
    std::string archiveDir;
    // The exact error message the compaction must return.
    std::string error;
    // Whether an archive file must remain on disk after the failure.
    bool archived;
  } cases[] = {
      {"error piece", ScriptedCall{{TextChunk("part"), ErrorChunk(base::NewError("boom"))}, {}, 0},
       tmp.path("a1"), "boom", true},
      {"stream does not start", ScriptedCall{{}, base::NewError("refused"), 0}, "", "refused",
       false},
      {"blank summary", ScriptedCall{{TextChunk(" \n\t"), DoneChunk()}, {}, 0}, "",
       "summarizer returned empty output", false},
      {"archive cannot be written", TextAnswer("never"), blocker + "/archive",
       "archive: mkdir " + blocker + ": not a directory", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With one scripted call per case, each case fails at a different step: mid-stream, at stream
    // start, on blank output, or when the archive cannot be written.
    Rig rig({.ContextWindow = 4000, .ArchiveDir = c.archiveDir}, {c.call});
    auto before = longConversation();
    rig.set(before);
    auto st = rig.c->CompactNow(kCtx, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // After any failure the conversation and the rewrite version are unchanged.
    EXPECT_EQ(rig.messages(), before);
    EXPECT_EQ(rig.session->RewriteVersion(), 0);
    auto events = rig.sink->Events();
    // A failure still emits a started and a done event; the done event carries zero messages and
    // an empty summary and archive.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Kind, K::kCompactionDone);
    EXPECT_EQ(events[1].Compaction.Trigger, "manual");
    EXPECT_EQ(events[1].Compaction.Messages, 0);
    EXPECT_EQ(events[1].Compaction.Summary, "");
    EXPECT_EQ(events[1].Compaction.Archive, "");
    if (c.archived) {
      // The archive is written before the summary arrives, so a stream error after it leaves the
      // file in place.
      EXPECT_EQ(filesIn(c.archiveDir).size(), 1u) << "the archive stays on disk";
    }
  }
}

TEST(Compaction, CancelledSummaryChangesNothing) {
  // The context is cancelled before the compaction starts.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  Rig rig({.ContextWindow = 4000}, {TextAnswer("late")});
  rig.set(longConversation());
  auto st = rig.c->CompactNow(ctx, "");
  ASSERT_FALSE(st);
  // The cancellation surfaces as a kCanceled error, and the messages stay as they were.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled));
  EXPECT_EQ(rig.messages(), longConversation());
}

TEST(CompactionCheck, SoftNoticeOncePerBand) {
  // Window 1000: soft notice from 500, compaction from 800.
  Rig rig({.ContextWindow = 1000});
  const std::string soft =
      "context reached 50% of window; keeping cache-first prefix until compact threshold 80%";
  rig.c->maybeCompact(kCtx, Rig::Prompt(600));
  rig.c->maybeCompact(kCtx, Rig::Prompt(700));
  // 600, 700 and 799 all fall in the soft band, which gives a single notice.
  rig.c->maybeCompact(kCtx, Rig::Prompt(799));
  EXPECT_THAT(rig.sink->Notices(), ElementsAre(soft));
  rig.c->maybeCompact(kCtx, Rig::Prompt(499));  // below the band: the notice may come again
  // Dropping to 499 left the band, so coming back at 500 repeats the notice.
  rig.c->maybeCompact(kCtx, Rig::Prompt(500));
  EXPECT_THAT(rig.sink->Notices(), ElementsAre(soft, soft));
  rig.c->maybeCompact(kCtx, nullptr);
  // No usage and a zero prompt are both ignored; the event count stays at the two notices.
  rig.c->maybeCompact(kCtx, Rig::Prompt(0));
  EXPECT_EQ(rig.sink->Events().size(), 2u);

  Rig unknown({});
  // With no window known no threshold applies, however large the prompt.
  unknown.c->maybeCompact(kCtx, Rig::Prompt(1'000'000));
  EXPECT_TRUE(unknown.sink->Events().empty());
}

TEST(CompactionCheck, PausesAfterTwoCompactionsInARow) {
  // Compaction starts at 750 tokens.
  Rig rig({.ContextWindow = 1000, .SoftCompactRatio = 0.5, .CompactRatio = 0.75});
  rig.set({Msg("system", "s"), Msg("user", "u")});  // nothing to fold: each compaction is empty
  // 800 passes the threshold; the empty compaction emits no event but still counts toward the
  // consecutive total.
  rig.c->maybeCompact(kCtx, Rig::Prompt(800));
  EXPECT_EQ(rig.c->ConsecutiveCompacts(), 1);
  EXPECT_TRUE(rig.sink->Events().empty());
  // The second attempt in a row over the threshold pauses auto-compaction with one warning that
  // names the window and the 75% ratio.
  rig.c->maybeCompact(kCtx, Rig::Prompt(850));
  auto warnings = rig.sink->OfKind(K::kNotice);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, event::Level::kWarning);
  EXPECT_EQ(warnings[0].Text,
            "context_window=1000 is too small for compaction to help (the system prompt plus one "
            "turn already exceeds 75% of it); raise context_window or shrink tool output. "
            "Auto-compaction paused until the prompt drops.");
  EXPECT_TRUE(rig.c->CompactStuck());

  // While paused, nothing happens even when there is something to fold.
  rig.set(longConversation());
  // While paused, even a foldable conversation at 990 tokens gets no compaction and no model call.
  rig.c->maybeCompact(kCtx, Rig::Prompt(990));
  EXPECT_EQ(rig.sink->Events().size(), 1u);
  EXPECT_EQ(rig.prov->CallCount(), 0u);
  // A prompt below the threshold ends the pause.
  rig.c->maybeCompact(kCtx, Rig::Prompt(400));
  EXPECT_FALSE(rig.c->CompactStuck());
  EXPECT_EQ(rig.c->ConsecutiveCompacts(), 0);
}

TEST(CompactionCheck, TheHookTextIsTheWholeFocusWhenTheCallerGivesNone) {
  Rig rig({.ContextWindow = 4000}, {TextAnswer("sum")});
  auto hooks = std::make_shared<FocusHooks>("hook text");
  rig.hooks = hooks;
  rig.build({.ContextWindow = 4000});
  rig.set(longConversation());
  // Window 4000 puts the forced threshold at 3600 (90%), so 3700 runs an automatic compaction with
  // trigger "auto".
  rig.c->maybeCompact(kCtx, Rig::Prompt(3700));  // above the force threshold of 3600
  EXPECT_THAT(hooks->triggers, ElementsAre("auto"));
  auto reqs = rig.prov->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // With no caller focus the section holds only the hook text.
  EXPECT_EQ(*reqs[0].Messages[0].Content.Text(),
            std::string(SummarizerPrompt()) +
                "\n\nAdditional focus for this compaction (prioritize keeping this):\nhook text");
  auto done = rig.sink->OfKind(K::kCompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Trigger, "auto");
}

TEST(CompactionCheck, AFailedCompactionIsReportedAndNotCounted) {
  testing::TempTree tmp;
  std::string blocker = tmp.write("f", "x");
  // The archive directory cannot be created under a regular file.
  Rig rig({.ContextWindow = 4000, .ArchiveDir = blocker + "/a"});
  rig.set(longConversation());
  // 3300 is over the compaction threshold of 3200 (80% of 4000) but under the forced one.
  rig.c->maybeCompact(kCtx, Rig::Prompt(3300));
  // The error comes back as a "compaction skipped" notice, not as a returned failure.
  EXPECT_THAT(rig.sink->Notices(),
              ElementsAre("compaction skipped: archive: mkdir " + blocker + ": not a directory"));
  // A failed compaction does not count toward the pause.
  EXPECT_EQ(rig.c->ConsecutiveCompacts(), 0);
}

TEST(CompactionCheck, PruningFirstMaySpareTheSummariser) {
  testing::TempTree tmp;
  // Window 10000: thresholds 5000, 8000, 9000.
  auto conversation = [] {
    std::vector<provider::Message> m = {Msg("system", "s"), Msg("user", "task")};
    for (int i = 0; i < 4; ++i) {
      std::string id = "c" + std::to_string(i);
      m.push_back(Call(id, "read", "{}"));
      m.push_back(ToolResult(id, "read", std::string(6000, static_cast<char>('a' + i))));
    }
    m.push_back(Msg("assistant", "ok"));
    return m;
  };
  {
    Rig rig({.ContextWindow = 10000, .ArchiveDir = tmp.path("a")}, {TextAnswer("sum")});
    rig.set(conversation());
    // lastUsage is set first so tokPerChar reflects the same prompt that maybeCompact then
    // receives.
    rig.lastUsage = Rig::Prompt(8500);
    // The ratio is read before pruning, and the notice's estimate is computed with it.
    double ratio = rig.c->tokPerChar();
    rig.c->maybeCompact(kCtx, rig.lastUsage);
    auto notices = rig.sink->Notices();
    ASSERT_EQ(notices.size(), 1u);
    // The elided results and what was saved.
    int64_t saved = 0, count = 0;
    for (const auto& m : rig.messages()) {
      std::string text = provider::ContentString(m.Content);
      if (text.starts_with(kElidedPrefix)) {
        saved += 6000 - static_cast<int64_t>(text.size());
        ++count;
      }
    }
    ASSERT_GT(count, 0);
    EXPECT_EQ(notices[0],
              fmt::format("pruned {} stale tool results (~{} tokens est.) before compaction", count,
                          static_cast<int64_t>(static_cast<double>(saved) * ratio)));
    // 8500 lies between 8000 and the forced 9000, so pruning runs first and no compaction starts
    // after it.
    EXPECT_EQ(rig.prov->CallCount(), 0u) << "pruning saved enough";
    EXPECT_TRUE(rig.sink->OfKind(K::kCompactionStarted).empty());
    EXPECT_EQ(rig.c->ConsecutiveCompacts(), 0);
  }
  {
    // Forced: the summariser runs after the pruning.
    Rig rig({.ContextWindow = 10000, .ArchiveDir = tmp.path("b")}, {TextAnswer("sum")});
    rig.set(conversation());
    // 9500 is past the forced threshold, so the summariser runs even after pruning.
    rig.lastUsage = Rig::Prompt(9500);
    rig.c->maybeCompact(kCtx, rig.lastUsage);
    EXPECT_EQ(rig.prov->CallCount(), 1u);
    EXPECT_EQ(rig.sink->OfKind(K::kCompactionDone).size(), 1u);
    // Pruning and the fold each rewrite the log once.
    EXPECT_EQ(rig.session->RewriteVersion(), 2);
    EXPECT_EQ(rig.c->ConsecutiveCompacts(), 1);
    // Pruning and compaction each archived their batch, in files of their own.
    EXPECT_EQ(filesIn(tmp.path("b")).size(), 2u);
  }
}

TEST(Pruning, ReplacesLargeStaleResultsWithTheExactPlaceholder) {
  testing::TempTree tmp;
  provider::Message parts;
  parts.Role = "tool";
  parts.ToolCallID = "c3";
  parts.Name = "img";
  // The parts count 500 text bytes plus a 524-byte image URL, 1024 bytes in all, the same as the
  // first result.
  parts.Content = std::vector<provider::ContentPart>{
      {"text", std::string(500, 't'), std::nullopt},
      {"image_url", "", provider::ImageURL{"data:" + std::string(519, 'i'), ""}}};
  // Text that starts with kElidedPrefix counts as already elided; its padding makes it larger than
  // the limit, yet it must not be pruned again.
  std::string elided = std::string(kElidedPrefix) + "x, 5000 bytes dropped to save context; " +
                       std::string(1100, '.') + "]";
  std::vector<provider::Message> before = {
      Msg("system", "s"),       Msg("user", "u"),
      Call("c1", "read", "{}"), ToolResult("c1", "read", std::string(1024, '1')),
      Call("c2", "read", "{}"), ToolResult("c2", "read", std::string(1023, '2')),
      Call("c3", "img", "{}"),  parts,
      Call("c4", "", "{}"),     ToolResult("c4", "", std::string(2000, '4')),
      Call("c5", "x", "{}"),    ToolResult("c5", "x", elided),
      Sized("assistant", 6000), ToolResult("c6", "big", std::string(5000, '6')),
      Msg("user", "end")};
  // Window 4000 makes the older results stale; the 5000-byte result near the end lies in the tail.
  Rig rig({.ContextWindow = 4000, .ArchiveDir = tmp.path("archive")});
  rig.set(before);
  PruneResult r = rig.c->PruneStaleToolResults();
  ASSERT_FALSE(r.Err) << r.Err.message();
  // Three are pruned: the 1024-byte read, the 1024-byte parts message and the 2000-byte unnamed
  // result; 1023 bytes is below the limit.
  EXPECT_EQ(r.Count, 3);
  auto placeholder = [](std::string_view name, int64_t size) {
    return fmt::format(
        "[elided tool result — {}, {} bytes dropped to save context; re-run the "
        "tool if the data is needed again]",
        name, size);
  };
  auto after = rig.messages();
  // Expected messages keep role, call ID and name; only the content becomes the placeholder with
  // the tool name and original byte count.
  provider::Message t1 = before[3], t3 = before[7], t4 = before[9];
  t1.Content = placeholder("read", 1024);
  t3.Content = placeholder("img", 1024);
  // A call with an empty tool name gives a placeholder with an empty name field.
  t4.Content = placeholder("", 2000);
  EXPECT_EQ(after[3], t1);
  EXPECT_EQ(after[5], before[5]) << "1023 bytes stay";
  EXPECT_EQ(after[7], t3);
  EXPECT_EQ(after[9], t4);
  EXPECT_THAT(*after[9].Content.Text(), StartsWith("[elided tool result — , 2000 bytes"));
  EXPECT_EQ(after[11], before[11]) << "already elided";
  EXPECT_EQ(after[13], before[13]) << "the tail is never touched";
  // BytesSaved sums each original size minus the length of its placeholder.
  EXPECT_EQ(r.BytesSaved, static_cast<int64_t>(1024 - placeholder("read", 1024).size() + 1024 -
                                               placeholder("img", 1024).size() + 2000 -
                                               placeholder("", 2000).size()));
  EXPECT_EQ(rig.session->RewriteVersion(), 1);
  EXPECT_THAT(filesIn(tmp.path("archive")), ElementsAre(r.Archive));
  // The archive holds the three original messages as they were before elision.
  EXPECT_EQ(testing::TempTree::read(r.Archive), EncodeLog({before[3], before[7], before[9]}));

  // Twice in a row changes nothing the second time.
  PruneResult again = rig.c->PruneStaleToolResults();
  EXPECT_EQ(again.Count, 0);
  EXPECT_EQ(again.BytesSaved, 0);
  EXPECT_EQ(again.Archive, "");
  EXPECT_EQ(rig.session->RewriteVersion(), 1);
  EXPECT_EQ(filesIn(tmp.path("archive")).size(), 1u);
}

TEST(Pruning, WithoutArchiveUnknownWindowAndArchiveFailure) {
  testing::TempTree tmp;
  std::vector<provider::Message> conv = {
      Msg("system", "s"),        Msg("user", "u"),
      Call("c1", "read", "{}"),  ToolResult("c1", "read", std::string(3000, 'r')),
      Sized("assistant", 40000), Msg("user", "end")};
  {
    // Without ArchiveDir the result is pruned in place and no archive path is reported.
    Rig rig({.ContextWindow = 4000});
    rig.set(conv);
    PruneResult r = rig.c->PruneStaleToolResults();
    EXPECT_EQ(r.Count, 1);
    EXPECT_EQ(r.Archive, "");
  }
  {
    // With the window unknown no result is treated as stale.
    Rig rig({});
    rig.set(conv);
    PruneResult r = rig.c->PruneStaleToolResults();
    EXPECT_EQ(r.Count, 0);
    EXPECT_EQ(rig.messages(), conv);
  }
  {
    std::string blocker = tmp.write("f", "x");
    Rig rig({.ContextWindow = 4000, .ArchiveDir = blocker + "/a"});
    rig.set(conv);
    // When the archive cannot be made the prune is dropped: nothing changes and the error comes
    // back in Err.
    PruneResult r = rig.c->PruneStaleToolResults();
    EXPECT_EQ(r.Count, 0);
    EXPECT_EQ(r.BytesSaved, 0);
    EXPECT_EQ(r.Err.message(), "archive: mkdir " + blocker + ": not a directory");
    EXPECT_EQ(rig.messages(), conv);
    EXPECT_EQ(rig.session->RewriteVersion(), 0);
  }
}

TEST(Archive, NamesByLocalMillisecondAndNeverOverwrites) {
  testing::TempTree tmp;
  std::string dir = tmp.path("deep/archive");
  StoreTime now = NowUTC();
  // A fixed sub-second part: 123456789 ns gives the ".123" millisecond suffix.
  now.nsec = 123'456'789;
  std::time_t tt = static_cast<std::time_t>(now.unix);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char stamp[32];
  // The expected stamp is built from local time, as the archive names are.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = dir + "/" + stamp + ".123";

  auto first = archiveMessagesAt(dir, {Msg("user", "one")}, now);
  // The same timestamp again: the name gets the first free numeric suffix, here -1.
  auto second = archiveMessagesAt(dir, {Msg("user", "two")}, now);
  // A foreign file takes the -3 slot, which the next archive after -2 must skip.
  tmp.write(std::string("deep/archive/") + stamp + ".123-3.jsonl", "someone else's");
  auto third = archiveMessagesAt(dir, {Msg("user", "three")}, now);
  auto fourth = archiveMessagesAt(dir, {Msg("user", "four")}, now);
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(*first, base + ".jsonl");
  EXPECT_EQ(*second, base + "-1.jsonl");
  EXPECT_EQ(*third, base + "-2.jsonl");
  // -3 was taken, so the fourth archive goes to -4 and the foreign file stays untouched.
  EXPECT_EQ(*fourth, base + "-4.jsonl");
  // Each message is written as one JSON line.
  EXPECT_EQ(testing::TempTree::read(*first), "{\"role\":\"user\",\"content\":\"one\"}\n");
  EXPECT_EQ(testing::TempTree::read(*second), "{\"role\":\"user\",\"content\":\"two\"}\n");
  EXPECT_EQ(testing::TempTree::read(base + "-3.jsonl"), "someone else's");
  // The nested archive directory is created with mode 0755.
  EXPECT_EQ(ModeOf(dir), 0755);
}

TEST(PartialFolds, SummarizeFromAndUpTo) {
  testing::TempTree tmp;
  const std::vector<provider::Message> conv = {Msg("system", "s"), Msg("user", "u1"),
                                               Msg("assistant", "a1"), Msg("user", "u2"),
                                               Msg("assistant", "a2")};
  {
    Rig rig({.ArchiveDir = tmp.path("from")}, {TextAnswer("all of it")});
    rig.set(conv);
    // Folding from index 0 replaces everything, the system message included, with a single user
    // message.
    ASSERT_TRUE(rig.c->SummarizeFrom(kCtx, 0));
    EXPECT_EQ(
        rig.messages(),
        (std::vector{Msg(
            "user", "Summary of the later conversation (compacted from here on):\nall of it")}));
    // Partial folds report through a notice, emit no compaction events and leave the rewrite
    // version at 0.
    EXPECT_THAT(rig.sink->Notices(), ElementsAre("summarized 5 later messages → summary"));
    EXPECT_TRUE(rig.sink->OfKind(K::kCompactionStarted).empty());
    EXPECT_EQ(rig.session->RewriteVersion(), 0);
    auto files = filesIn(tmp.path("from"));
    ASSERT_EQ(files.size(), 1u);
    // The archive holds all five original messages.
    EXPECT_EQ(testing::TempTree::read(files[0]), EncodeLog(conv));
  }
  {
    Rig rig({}, {TextAnswer("early")});
    rig.set(conv);
    // Up to index 3 folds messages 1 and 2, keeping the system message first and putting the
    // summary in their place.
    ASSERT_TRUE(rig.c->SummarizeUpTo(kCtx, 3));
    EXPECT_EQ(
        rig.messages(),
        (std::vector{Msg("system", "s"),
                     Msg("user", "Summary of earlier conversation (compacted up to here):\nearly"),
                     Msg("user", "u2"), Msg("assistant", "a2")}));
    EXPECT_THAT(rig.sink->Notices(), ElementsAre("summarized 2 earlier messages → summary"));
    // The transcript is sent as plain content covering only the two folded messages.
    EXPECT_EQ(rig.prov->Requests()[0].Messages[1].Content,
              provider::Content(renderTranscript({conv[1], conv[2]})));
  }
  {
    // Out-of-range indexes do nothing.
    Rig rig({}, {});
    rig.set(conv);
    // From -1 and from 5, the size, are out of range and succeed without doing anything.
    for (int64_t i : {-1, 5}) EXPECT_TRUE(rig.c->SummarizeFrom(kCtx, i));
    // Up to 0 or 1 leaves nothing to fold after the system message, and 6 is past the end.
    for (int64_t i : {0, 1, 6}) EXPECT_TRUE(rig.c->SummarizeUpTo(kCtx, i));
    EXPECT_EQ(rig.prov->CallCount(), 0u);
    EXPECT_EQ(rig.messages(), conv);
  }
  {
    // A failed summary or archive leaves the conversation as it was.
    std::string blocker = tmp.write("f", "x");
    Rig rig({.ArchiveDir = blocker + "/a"}, {TextAnswer("never")});
    rig.set(conv);
    auto st = rig.c->SummarizeUpTo(kCtx, 5);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("archive: mkdir "));
    // The archive is written before the summariser runs, so its failure means no model call.
    EXPECT_EQ(rig.prov->CallCount(), 0u);
    Rig failing({}, {ScriptedCall{{ErrorChunk(base::NewError("down"))}, {}, 0}});
    failing.set(conv);
    // A stream error is returned as it is, and the conversation stays the same.
    auto st2 = failing.c->SummarizeFrom(kCtx, 2);
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message(), "down");
    EXPECT_EQ(failing.messages(), conv);
  }
}

}  // namespace
}  // namespace tarnwick::agent
