// Memory notes through the controller: quick notes into instruction documents, deleting
// saved memories, and the notes the next prompt carries.
#include <unistd.h>

#include <gtest/gtest.h>

#include "controller_history/history_util.h"
#include "instruction/instruction.h"
#include "memory/store.h"

namespace tarnwick::control {
namespace {

using tarnwick::testing::TempTree;
using testing::ControllerFixture;

// home is the folder that user-scope documents load from; every model call answers "ok".
struct MemoryFixture : ControllerFixture {
  std::string home = tree.mkdir("home");
  MemoryFixture()
      : ControllerFixture([](int, const provider::Request&) { return testing::Answer("ok"); }) {}
  // Must run before Build, since it sets the options the controller is built from.
  void WithMemory() {
    opts.Mem = std::make_shared<const instruction::Set>(instruction::Load(root, home));
  }
  /// The user message the index-th model call ended with.
  std::string Prompt(size_t index) const {
    // Scans the request's messages from the end and returns the last user message, with
    // placeholder strings when the request or its text is missing.
    auto reqs = prov->Requests();
    if (index >= reqs.size()) return "<no request>";
    for (auto it = reqs[index].Messages.rbegin(); it != reqs[index].Messages.rend(); ++it) {
      if (it->Role == "user") return it->Content.Text() ? *it->Content.Text() : "<parts>";
    }
    return "<no user message>";
  }
};

// The head of the block that queued memory changes add in front of the next prompt.
constexpr std::string_view kUpdateHead =
    "<memory-update>\nThe following project-memory changes were just made and apply from now "
    "on:\n";

TEST(QuickAdd, CreatesTheProjectDocumentAndReloadsTheSet) {
  MemoryFixture f;
  f.WithMemory();
  f.Build();
  auto before = f.ctl->Memory();
  // Whitespace is trimmed and inner runs, tabs and newlines included, become single spaces in the
  // written line.
  auto path = f.ctl->QuickAdd("project", "  use\ttabs \n everywhere ");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, f.root + "/AGENTS.md");
  EXPECT_EQ(TempTree::read(*path), "# Project memory\n\n## Notes\n\n- use tabs everywhere\n");
  auto after = f.ctl->Memory();
  // QuickAdd loads a new set; a pointer taken before keeps the old set with no documents.
  ASSERT_NE(after, before) << "the set is replaced, not changed in place";
  EXPECT_TRUE(before->Docs.empty()) << "a set handed out earlier stays as it was";
  ASSERT_EQ(after->Docs.size(), 1u);
  EXPECT_EQ(after->Docs[0].Path, *path);
}

// An existing tarnwick.md is picked as the project target, and the "## Notes" heading is appended
// after its content without an extra blank line.
TEST(QuickAdd, AppendsTheHeadingToADocumentWithout) {
  MemoryFixture f;
  f.tree.write("ws/tarnwick.md", "# Rules\n\nBe brief.\n\n");
  f.WithMemory();
  f.Build();
  auto path = f.ctl->QuickAdd("project", "run tests");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, f.root + "/tarnwick.md");
  EXPECT_EQ(TempTree::read(*path), "# Rules\n\nBe brief.\n\n## Notes\n\n- run tests\n");
}

TEST(QuickAdd, ScopesWithoutTargetAndWithoutMemorySet) {
  MemoryFixture f;
  // An empty home gives the user scope no file, while local notes go to AGENTS.local.md in the
  // workspace.
  f.opts.Mem = std::make_shared<const instruction::Set>(instruction::Load(f.root, ""));
  f.Build();
  auto user = f.ctl->QuickAdd("user", "x");
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().message(), "no target file for memory scope \"user\"");
  auto local = f.ctl->QuickAdd("local", "private note");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, f.root + "/AGENTS.local.md");

  // With no memory set at all, QuickAdd succeeds with an empty path and writes nothing, and
  // ForgetMemory succeeds too.
  MemoryFixture none;
  none.Build();
  auto nothing = none.ctl->QuickAdd("project", "lost");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, "");
  EXPECT_FALSE(TempTree::exists(none.root + "/AGENTS.md"));
  EXPECT_TRUE(none.ctl->ForgetMemory("anything").has_value());
  EXPECT_EQ(none.ctl->Memory(), nullptr);
}

// The link points outside the tree; the reload must keep it as a document, listed before the new
// local file.
TEST(QuickAdd, ReloadKeepsTheTrustTheSetWasLoadedWith) {
  // A trusted project's document may be a link to a file outside the tree; the reload
  // after a note must not quietly drop it by loading as untrusted.
  MemoryFixture f;
  std::string outside = f.tree.write("outside/rules.md", "shared rules\n");
  ASSERT_EQ(::symlink(outside.c_str(), (f.root + "/AGENTS.md").c_str()), 0);
  f.opts.Mem = std::make_shared<const instruction::Set>(
      instruction::Load(f.root, f.home, instruction::LoadOptions{.trustedProject = true}));
  ASSERT_EQ(f.opts.Mem->Docs.size(), 1u);
  f.Build();
  ASSERT_TRUE(f.ctl->QuickAdd("local", "private note").has_value());
  auto after = f.ctl->Memory();
  std::vector<std::string> paths;
  for (const auto& d : after->Docs) paths.push_back(d.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{f.root + "/AGENTS.md", f.root + "/AGENTS.local.md"}));
}

// The update block keeps "first  note" with its double space; both notes lead only the first
// prompt after them.
TEST(QuickAdd, TwoNotesReachTheNextPromptInOrderAndOnlyIt) {
  MemoryFixture f;
  f.WithMemory();
  f.Build();
  ASSERT_TRUE(f.ctl->QuickAdd("project", "first  note").has_value());
  ASSERT_TRUE(f.ctl->QuickAdd("project", "second note").has_value());
  ASSERT_TRUE(testing::Turn(f, "go").has_value());
  ASSERT_TRUE(testing::Turn(f, "again").has_value());
  EXPECT_EQ(f.Prompt(0),
            std::string(kUpdateHead) + "- first  note\n- second note\n</memory-update>\n\ngo");
  EXPECT_EQ(f.Prompt(1), "again");
}

// The empty name fails before anything is queued, so the next prompt is bare.
TEST(ForgetMemory, EmptyNameFailsAndQueuesNothing) {
  MemoryFixture f;
  f.WithMemory();
  f.Build();
  auto st = f.ctl->ForgetMemory("");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "memory needs a name");
  ASSERT_TRUE(testing::Turn(f, "go").has_value());
  EXPECT_EQ(f.Prompt(0), "go");
}

TEST(ForgetMemory, DeletesTheMemoryAndTellsTheModel) {
  MemoryFixture f;
  f.WithMemory();
  f.Build();
  // Saves straight through the store, then QueueMemory reloads the set, so its index gains the
  // saved "tabs-rule" entry.
  memory::Store store = f.ctl->Memory()->Store;
  ASSERT_TRUE(store.Available());
  auto saved = store.Save({"Tabs Rule", "Tabs", "indent with tabs", "feedback", "Use tabs."});
  ASSERT_FALSE(saved.Err) << saved.Err.message();
  f.ctl->QueueMemory("Saved memory \"tabs-rule\": indent with tabs");
  EXPECT_NE(f.ctl->Memory()->Index.find("tabs-rule"), std::string::npos) << "reloaded";

  // Deletion removes the file and the index entry, and queues a notice after the earlier one for
  // the next prompt.
  ASSERT_TRUE(f.ctl->ForgetMemory("Tabs Rule").has_value());
  EXPECT_FALSE(TempTree::exists(saved.Path));
  EXPECT_EQ(f.ctl->Memory()->Index.find("tabs-rule"), std::string::npos);
  ASSERT_TRUE(testing::Turn(f, "go").has_value());
  EXPECT_EQ(f.Prompt(0), std::string(kUpdateHead) +
                             "- Saved memory \"tabs-rule\": indent with tabs\n"
                             "- Deleted memory \"Tabs Rule\" — disregard its line still shown in "
                             "the saved-memories index until next session.\n"
                             "</memory-update>\n\ngo");
}

// Queued notes reach the prompt even when no memory set was loaded.
TEST(QueueMemory, WithoutMemorySetStillQueues) {
  MemoryFixture f;
  f.Build();
  f.ctl->QueueMemory("note from a tool");
  ASSERT_TRUE(testing::Turn(f, "go").has_value());
  EXPECT_EQ(f.Prompt(0), std::string(kUpdateHead) + "- note from a tool\n</memory-update>\n\ngo");
}

}  // namespace
}  // namespace tarnwick::control
