/*
 * Tests the subagent transcript store, which keeps each run as a metadata JSON file and a
 * transcript, keyed by a reference, in a subagents directory under the log directory. A run is
 * prepared fresh, continued or forked from a SubagentSpec. Preparing writes nothing;
 * SaveCompleted, SaveFailed and MarkRunning put state on disk. Continuing compares the stored
 * metadata with the spec field by field, and a store refuses a reference it already holds until
 * Release. Listing and deleting by parent session scan the directory without needing a store.
 */
#include "agent/subagent_store.h"

#include <gtest/gtest.h>

#include "agent/log_file.h"
#include "agent_delegation/delegation_fakes.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using delegation_test::FakeTool;
using tarnwick::testing::TempTree;

std::shared_ptr<tool::Registry> registry(std::vector<std::shared_ptr<tool::Tool>> tools) {
  auto r = tool::NewRegistry();
  for (auto& t : tools) r->Add(t);
  return r;
}

// Continuation tests change one field of this spec at a time; its values reappear verbatim in the
// expected error messages.
SubagentSpec baseSpec() {
  return SubagentSpec{"task", "task", "/work", "parent-1", "call-1", "You are a sub-agent.",
                      registry({std::make_shared<FakeTool>("read_file", true),
                                std::make_shared<FakeTool>("grep", true)}),
                      "prov/model", "high"};
}

provider::Message msg(std::string_view role, std::string text) {
  return provider::Message{.Role = std::string(role), .Content = provider::Content(std::move(text))};
}

// A new reference is 41 characters: "sa_", 8 digits, "_", 6 digits, "_000000000_", then 12
// lowercase hex characters. Two refs made in a row differ in that hex tail.
TEST(SubagentRef, FormatAndValidity) {
  auto a = newRef();
  auto b = newRef();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 41u);
  auto shapeOK = [](const std::string& r) {
    auto digits = [&](size_t from, size_t n) {
      return std::all_of(r.begin() + from, r.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
    };
    bool hex = std::all_of(r.begin() + 29, r.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return r.starts_with("sa_") && digits(3, 8) && r[11] == '_' && digits(12, 6) &&
           r.substr(18, 11) == "_000000000_" && hex;
  };
  EXPECT_TRUE(shapeOK(*a)) << *a;
  EXPECT_NE(a->substr(29), b->substr(29));

  struct {
    std::string ref;
    bool valid;
  } cases[] = {{"sa_x", true},          {*a, true},          {"sa_A-b_9", true},
               {"SA_x", false},         {"sa_x.y", false},   {"sa_x/y", false},
               {"sa_\xC3\xA9", false},  {"xsa_1", false},    {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validSubagentRef(c.ref), c.valid) << c.ref;
}

TEST(SubagentMeta, EncodesExactBytesAndDecodesBack) {
  SubagentMeta m;
  m.Ref = "sa_x";
  m.CreatedAt = *ParseRFC3339("2026-01-02T03:04:05.120000000Z");
  m.UpdatedAt = *ParseRFC3339("2026-01-02T03:04:06Z");
  m.Status = "completed";
  m.Kind = "task";
  m.Name = "task";
  m.WorkspaceRoot = "/w<&>";
  m.SystemPromptHash = bytesHash("p");
  // A null registry gives no scope, written as JSON null, together with a fixed schema hash.
  ToolIdentity none = toolIdentity(nullptr);
  m.ToolScope = none.Scope;
  m.ToolSchemaHash = none.SchemaHash;
  m.Model = "m";
  std::string want =
      "{\n"
      "  \"ref\": \"sa_x\",\n"
      "  \"createdAt\": \"2026-01-02T03:04:05.12Z\",\n"
      "  \"updatedAt\": \"2026-01-02T03:04:06Z\",\n"
      "  \"status\": \"completed\",\n"
      "  \"kind\": \"task\",\n"
      "  \"name\": \"task\",\n"
      "  \"workspaceRoot\": \"/w\\u003c\\u0026\\u003e\",\n"
      "  \"systemPromptHash\": \"148de9c5a7a44d19e56cd9ae1a554bf67847afb0c58f6e12fa29ac7ddfca9940\",\n"
      "  \"toolScope\": null,\n"
      "  \"toolSchemaHash\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n"
      "  \"model\": \"m\",\n"
      "  \"effort\": \"\"\n"
      "}\n";
  EXPECT_EQ(EncodeSubagentMeta(m), want);

  m.ParentSession = "p";
  m.ParentToolCallID = "c";
  m.ToolScope = std::vector<std::string>{"a", "b"};
  // A round trip with parent fields and a two-name scope must re-encode to the same bytes.
  auto back = DecodeSubagentMeta(EncodeSubagentMeta(m) + "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(EncodeSubagentMeta(*back), EncodeSubagentMeta(m));
  // A wrongly typed status or an unparseable timestamp fails decoding, while unknown keys are
  // ignored.
  EXPECT_FALSE(DecodeSubagentMeta(R"({"status": 3})"));
  EXPECT_FALSE(DecodeSubagentMeta(R"({"createdAt": "yesterday"})"));
  EXPECT_TRUE(DecodeSubagentMeta(R"({"unknown": {"x": 1}, "ref": "sa_q"})"));
}

class StoreTest : public ::testing::Test {
 protected:
  TempTree tree_;
  // Each test gets a fresh temporary tree; the store is rooted at the "sessions" log directory.
  std::shared_ptr<SubagentStore> store_ = NewSubagentStoreForLogDir(tree_.path("sessions"));

  // A completed run of baseSpec with one exchange in its transcript.
  std::string completedRun() {
    // The saved transcript holds three messages: system prompt, user and assistant.
    auto run = store_->PrepareFresh(baseSpec());
    EXPECT_TRUE(run) << run.error().message();
    (*run)->Session->Add(msg("user", "look around"));
    (*run)->Session->Add(msg("assistant", "found it"));
    auto st = store_->SaveCompleted(run->get());
    EXPECT_TRUE(st) << st.error().message();
    return (*run)->Ref;
  }
};

TEST_F(StoreTest, FreshRunIsSavedAndContinuedUnderItsReference) {
  EXPECT_EQ(store_->Dir(), tree_.path("sessions/subagents"));
  SubagentSpec noParent = baseSpec();
  // A whitespace-only parent session counts as missing.
  noParent.ParentSession = "  ";
  EXPECT_EQ(store_->PrepareFresh(noParent).error().message(),
            "subagent transcript parent session is required");

  auto run = store_->PrepareFresh(baseSpec());
  ASSERT_TRUE(run);
  // The status is only "running" in memory; the next check shows that no metadata file exists
  // until a save.
  EXPECT_EQ((*run)->Meta.Status, "running");
  EXPECT_EQ((*run)->Session->Snapshot(),
            (std::vector<provider::Message>{msg("system", "You are a sub-agent.")}));
  EXPECT_FALSE(TempTree::exists(store_->metaPath((*run)->Ref))) << "prepare writes nothing";
  std::string ref = completedRun();

  // The same reference cannot be held twice by one store.
  auto first = store_->PrepareContinue(ref, baseSpec());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(store_->PrepareContinue(ref, baseSpec()).error().message(),
            "subagent reference \"" + ref + "\" is already running; retry after it finishes");
  (*first)->Release();

  // Tool names requested in another order give the same sorted scope.
  SubagentSpec reordered = baseSpec();
  reordered.Tools = registry({std::make_shared<FakeTool>("grep", true),
                              std::make_shared<FakeTool>("read_file", true)});
  reordered.ParentToolCallID = "call-2";
  // The reference is trimmed. The continued run takes the new parent tool call ID but keeps the
  // stored "completed" status and the saved transcript.
  auto again = store_->PrepareContinue(" " + ref + " ", reordered);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Ref, ref);
  EXPECT_EQ((*again)->Meta.ParentToolCallID, "call-2");
  EXPECT_EQ((*again)->Meta.Status, "completed");
  EXPECT_EQ((*again)->Session->Snapshot().back(), msg("assistant", "found it"));
}

// Checks run in a fixed order: parent, kind, name, workspace, persona, tool scope, tool schemas,
// then model and effort; the first mismatch decides the message.
TEST_F(StoreTest, ContinuationChecksOwnerAndIdentityInOrder) {
  std::string ref = completedRun();
  std::string q = "\"" + ref + "\"";
  auto with = [](std::function<void(SubagentSpec&)> change) {
    SubagentSpec s = baseSpec();
    change(s);
    return s;
  };
  struct {
    SubagentSpec spec;
    std::string want;
  } cases[] = {
      {with([](SubagentSpec& s) { s.ParentSession = "other"; }),
       "subagent reference " + q +
           " belongs to parent session \"parent-1\", current parent session is \"other\"; use "
           "fork_from to copy it into this session"},
      {with([](SubagentSpec& s) { s.Kind = "skill"; }),
       "subagent reference " + q + " has kind \"task\", want \"skill\""},
      {with([](SubagentSpec& s) { s.Name = " review "; }),
       "subagent reference " + q + " has name \"task\", want \"review\""},
      {with([](SubagentSpec& s) { s.WorkspaceRoot = "/elsewhere"; }),
       "subagent reference " + q +
           " belongs to workspace \"/work\", current workspace is \"/elsewhere\""},
      {with([](SubagentSpec& s) { s.SystemPrompt += " "; }),
       "subagent reference " + q +
           " uses a different subagent persona; run a fresh subagent to use the current persona"},
      {with([](SubagentSpec& s) { s.Tools->Add(std::make_shared<FakeTool>("ls", true)); }),
       "subagent reference " + q + " uses a different tool scope"},
      {with([](SubagentSpec& s) {
         // Adding grep again with a new description leaves the set of names alone but changes the
         // schema hash, so the scope check passes and the schema check fails.
         s.Tools->Add(std::make_shared<FakeTool>("grep", true, "changed description"));
       }),
       "subagent reference " + q + " uses different tool schemas"},
      {with([](SubagentSpec& s) { s.Effort = "low"; }),
       "subagent reference " + q +
           " uses model/effort \"prov/model\"/\"high\", current run would use "
           "\"prov/model\"/\"low\""},
  };
  for (const auto& c : cases) {
    auto r = store_->PrepareContinue(ref, c.spec);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // No failure left the reference held.
  EXPECT_TRUE(store_->PrepareContinue(ref, baseSpec()));
}

TEST_F(StoreTest, StoredStatusBlocksContinuationAfterTheOwnerCheck) {
  std::string ref = completedRun();
  auto run = store_->PrepareContinue(ref, baseSpec());
  ASSERT_TRUE(run);
  // MarkRunning writes "running" to disk before the hold is released.
  ASSERT_TRUE(store_->MarkRunning(run->get()));
  (*run)->Release();
  // Another store (another process) only sees the status on disk.
  auto other = NewSubagentStore(store_->Dir());
  // The second store holds nothing in memory, so the refusal comes from the stored status.
  EXPECT_EQ(other->PrepareContinue(ref, baseSpec()).error().message(),
            "subagent reference \"" + ref + "\" is still in progress");
  SubagentSpec foreign = baseSpec();
  foreign.ParentSession = "other";
  // The owner check still comes first: a foreign parent gets the ownership error, not the
  // in-progress one.
  EXPECT_TRUE(other->PrepareContinue(ref, foreign).error().message().find("belongs to parent") !=
              std::string::npos);

  auto failed = store_->PrepareFresh(baseSpec());
  ASSERT_TRUE(failed);
  (*failed)->Session.reset();
  // With the session dropped, SaveFailed writes metadata only; a failed run can be neither
  // continued nor forked.
  ASSERT_TRUE(store_->SaveFailed(failed->get()));
  std::string fref = (*failed)->Ref;
  (*failed)->Release();
  EXPECT_FALSE(TempTree::exists(store_->sessionPath(fref))) << "no session, no transcript";
  EXPECT_EQ(store_->PrepareContinue(fref, baseSpec()).error().message(),
            "subagent reference \"" + fref + "\" failed and cannot be continued");
  EXPECT_EQ(store_->PrepareFork(fref, baseSpec()).error().message(),
            "subagent reference \"" + fref + "\" failed and cannot be continued");
}

TEST_F(StoreTest, ForkCopiesIntoANewReferenceAcrossParents) {
  std::string ref = completedRun();
  std::string metaBefore = TempTree::read(store_->metaPath(ref));
  SubagentSpec foreign = baseSpec();
  foreign.ParentSession = "parent-2";
  // A fork may cross parent sessions and gets a new reference and status "running"; the source
  // metadata stays byte for byte the same.
  auto fork = store_->PrepareFork(ref, foreign);
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_NE((*fork)->Ref, ref);
  EXPECT_EQ((*fork)->Meta.ParentSession, "parent-2");
  EXPECT_EQ((*fork)->Meta.Status, "running");
  // The three-message transcript is copied into the fork.
  EXPECT_EQ((*fork)->Session->Snapshot().size(), 3u);
  EXPECT_EQ(TempTree::read(store_->metaPath(ref)), metaBefore);
  // The source was held only while it was read.
  EXPECT_TRUE(store_->PrepareContinue(ref, baseSpec()));
}

TEST_F(StoreTest, PrepareAndLoadFailures) {
  struct {
    std::function<RunResult()> call;
    std::string want;
  } cases[] = {
      {[] { return PrepareFresh(nullptr, baseSpec()); }, "subagent transcript store is required"},
      {[] { return PrepareContinue(nullptr, "sa_x", baseSpec()); },
       "subagent continuation is not available in this session"},
      {[] { return PrepareFork(nullptr, "sa_x", baseSpec()); },
       "subagent continuation is not available in this session"},
      {[&] { return store_->PrepareContinue(" ", baseSpec()); },
       "continue_from requires a subagent reference"},
      {[&] { return store_->PrepareFork("", baseSpec()); }, "fork_from requires a subagent reference"},
      {[&] { return store_->PrepareContinue("sa_../x", baseSpec()); },
       "invalid subagent reference \"sa_../x\""},
      {[&] { return store_->PrepareFork("sa_missing", baseSpec()); },
       "load subagent metadata \"sa_missing\": open " + store_->metaPath("sa_missing") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A metadata file that is not valid JSON gives a decode error with this prefix.
  tree_.write("sessions/subagents/sa_bad.meta.json", "{not json");
  EXPECT_TRUE(store_->LoadMeta("sa_bad").error().message().starts_with(
      "decode subagent metadata \"sa_bad\": "));
  // A run recorded without a parent session can be neither continued nor forked; that is
  // said before its status (here still "running") is looked at.
  SubagentSpec orphan = baseSpec();
  orphan.ParentSession = "";
  // Metadata is written straight to disk, since PrepareFresh refuses a spec with no parent
  // session.
  tree_.write("sessions/subagents/sa_orphan.meta.json",
              EncodeSubagentMeta(metaFromSpec("sa_orphan", "running", NowUTC(), NowUTC(), orphan)));
  for (auto r : {store_->PrepareContinue("sa_orphan", baseSpec()),
                 store_->PrepareFork("sa_orphan", baseSpec())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "subagent reference \"sa_orphan\" has no parent session; run a fresh subagent "
              "instead");
  }
  // Metadata without a transcript.
  std::string ref = completedRun();
  ::unlink(store_->sessionPath(ref).c_str());
  // The metadata loads but the transcript is gone, so continuation fails at the transcript load.
  EXPECT_TRUE(store_->PrepareContinue(ref, baseSpec()).error().message().starts_with(
      "load subagent transcript \"" + ref + "\": "));
  // A blank directory gives no store.
  EXPECT_TRUE(NewSubagentStore(" ") == nullptr);
  EXPECT_EQ(FormatSubagentResult("sa_1", "answer"), "Subagent reference: sa_1\n\nFinal answer:\nanswer");
  // With no reference, only the answer is returned, without the reference header.
  EXPECT_EQ(FormatSubagentResult("", "answer"), "answer");
}

TEST_F(StoreTest, ListAndDeleteByParentUseTheLogDirectory) {
  std::string root = tree_.path("sessions");
  // A missing log directory gives an empty list, not an error.
  auto emptyList = ListSubagentsByParent(tree_.path("nowhere"), "parent-1");
  ASSERT_TRUE(emptyList);
  EXPECT_TRUE(emptyList->empty());

  std::string a = completedRun();
  std::string b = completedRun();
  SubagentSpec other = baseSpec();
  other.ParentSession = "parent-2";
  auto c = store_->PrepareFresh(other);
  ASSERT_TRUE(c && store_->SaveCompleted(c->get()));
  // One file holds a JSON array instead of an object and the other has a name that is not a valid
  // reference; both are skipped without failing the listing.
  tree_.write("sessions/subagents/sa_junk.meta.json", "[1,2]");
  tree_.write("sessions/subagents/not-a-ref.meta.json", "{}");

  // The parent name is trimmed; only parent-1's two runs match. Listing order is not checked, so
  // both sides are sorted before comparing.
  auto list = ListSubagentsByParent(root, "  parent-1 ");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::string> refs{(*list)[0].Ref, (*list)[1].Ref};
  std::sort(refs.begin(), refs.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refs, want);
  EXPECT_EQ((*list)[0].SessionPath, store_->sessionPath((*list)[0].Ref));
  EXPECT_EQ((*list)[0].MetaPath, store_->metaPath((*list)[0].Ref));

  // An empty parent matches nothing, deletes nothing, and still succeeds.
  ASSERT_TRUE(DeleteSubagentsByParent(root, ""));
  EXPECT_TRUE(TempTree::exists(store_->metaPath(a)));
  ::unlink(store_->sessionPath(a).c_str());  // a missing transcript is no failure
  // Both files of parent-1's runs go, while parent-2's run stays.
  ASSERT_TRUE(DeleteSubagentsByParent(root, "parent-1"));
  for (const std::string& r : {a, b}) {
    EXPECT_FALSE(TempTree::exists(store_->metaPath(r)));
    EXPECT_FALSE(TempTree::exists(store_->sessionPath(r)));
  }
  EXPECT_TRUE(TempTree::exists(store_->metaPath((*c)->Ref)));
}

}  // namespace
}  // namespace tarnwick::agent
