// The completion popup of the chat input: command items, arguments, @-references to
// files and MCP resources, its keys and its drawing, against a real controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "i18n/language.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "support/build_paths.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

// Completion fixture on SwitchChat. It writes the user config before each test, so the model
// references that startOn and the popup list come from it.
class Completion : public SwitchChat {
 protected:
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
  }
  // Returns labels().size() when the label is missing, so a check like ASSERT_LT(indexOf(x),
  // labels().size()) means the label is present.
  size_t indexOf(const std::string& label) const {
    const std::vector<std::string> l = labels();
    return static_cast<size_t>(std::find(l.begin(), l.end(), label) - l.begin());
  }
  std::vector<std::string> hints() const {
    std::vector<std::string> out;
    for (const auto& it : model->completion.items) out.push_back(it.hint);
    return out;
  }
  // Clears both the input and the popup before typing. Each check then starts from an empty popup
  // instead of narrowing the list left by the previous text.
  void retype(const std::string& text) {
    model->input.Reset();
    model->completion = {};
    type(text);
  }
};

TEST_F(Completion, PrefixMatchesComeFirstAndEnterDescendsIntoTheModels) {
  chatTUI& m = startOn("local/m1");
  // The prefix "/mo" matches both /model and /memory. Prefix matches are ranked first, so /model
  // comes before /memory.
  type("/mo");
  ASSERT_TRUE(m.completion.active);
  EXPECT_EQ(labels().front(), "/model");
  ASSERT_LT(indexOf("/memory"), labels().size());
  EXPECT_LT(indexOf("/model"), indexOf("/memory"));

  // Enter on a partial word accepts; the item descends into the model references.
  key("enter");
  // Accepting the item inserts "/model " with a trailing space. The popup then changes to the
  // argument kind and lists model references from more than one provider.
  EXPECT_EQ(m.input.Value(), "/model ");
  ASSERT_TRUE(m.completion.active);
  EXPECT_EQ(m.completion.kind, chatTUI::compKind::compArg);
  EXPECT_LT(indexOf("local/m2"), labels().size()) << ::testing::PrintToString(labels());
  EXPECT_LT(indexOf("other/o1"), labels().size());

  // The exact label submits: the listing is drawn.
  retype("/model");
  // The transcript size is recorded so that since(before) returns only the lines the submitted
  // /model drew.
  const size_t before = m.transcript.size();
  key("enter");
  EXPECT_FALSE(m.completion.active);
  const std::vector<std::string> out = since(before);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("models (/model <provider/model> to switch)"), std::string::npos) << out.back();
}

TEST_F(Completion, McpSubcommandsOnlyThroughTheQuestionMark) {
  chatTUI& m = startOn("local/m1");
  // With a space after "/mcp" no popup opens; the subcommands are offered only after "?".
  type("/mcp ");
  EXPECT_FALSE(m.completion.active);

  retype("/mcp?");
  ASSERT_TRUE(m.completion.active);
  // "/mcp?" offers exactly six subcommands.
  EXPECT_EQ(m.completion.items.size(), 6u) << ::testing::PrintToString(labels());
  const size_t add = indexOf("add");
  ASSERT_LT(add, labels().size()) << ::testing::PrintToString(labels());
  // The highlight starts at 0, so pressing Down add times lands on "add", and Tab then accepts it
  // into the input.
  for (size_t i = 0; i < add; ++i) key("down");
  key("tab");
  EXPECT_EQ(m.input.Value(), "/mcp add ");
}

TEST_F(Completion, TabOnASingleExactItemClosesThePopup) {
  chatTUI& m = startOn("local/m1");
  type("/cl");
  ASSERT_TRUE(m.completion.active);
  // The prefix "/cl" leaves one item. Tab fills in the exact command, and since nothing is left to
  // choose, the popup closes.
  key("tab");
  EXPECT_EQ(m.input.Value(), "/clear");
  EXPECT_FALSE(m.completion.active);
}

TEST_F(Completion, UpAndDownWrapAndEightRowsSurroundTheHighlight) {
  chatTUI& m = startOn("local/m1");
  m.completion.active = true;
  // Twelve items are pushed straight into the popup state, so movement and drawing are tested
  // without typing anything.
  for (int i = 0; i < 12; ++i) m.completion.items.push_back({"item" + std::to_string(i), "x", "", false});
  m.completion.sel = 0;
  // Up from the first item wraps to the last (11), and Down from the last wraps back to 0.
  key("up");
  EXPECT_EQ(m.completion.sel, 11);
  key("down");
  EXPECT_EQ(m.completion.sel, 0);

  // With the highlight on 10, the eight visible rows are items 4 to 11: the window stops at the
  // last item, and the highlight sits on its seventh row. The ninth line is the key hint.
  m.completion.sel = 10;
  const std::vector<std::string> lines = style::SplitLines(style::Strip(m.renderCompletion()));
  ASSERT_EQ(lines.size(), 9u);
  for (int row = 0; row < 8; ++row) {
    const std::string want = (row + 4 == 10 ? "› item" : "  item") + std::to_string(row + 4);
    EXPECT_EQ(lines[static_cast<size_t>(row)], want);
  }
  EXPECT_EQ(lines[8], "↑/↓ move · Tab/Enter select · Esc close");
}

TEST_F(Completion, EscClosesAndHintsFollowTheLanguage) {
  chatTUI& m = startOn("local/m1");
  type("/cl");
  ASSERT_TRUE(m.completion.active);
  // The hint is in English at first. After /language zh the same item takes its hint from the
  // active message table.
  EXPECT_EQ(hints().front(), "discard current context");
  key("esc");
  EXPECT_FALSE(m.completion.active);
  // Esc only closes the popup; the typed text stays.
  EXPECT_EQ(m.input.Value(), "/cl") << "the Esc only closed the popup";

  enter("/language zh");
  retype("/cl");
  ASSERT_TRUE(m.completion.active);
  EXPECT_EQ(hints().front(), std::string(i18n::Active().CmdClear));
  EXPECT_NE(hints().front(), "discard current context");
}

TEST_F(Completion, CustomCommandsAndSkillsFollowTheBuiltIns) {
  chatTUI& m = startOn("local/m1");
  // One custom command and two skills are added. The subagent skill has RunAs set to
  // kRunAsSubagent, and the inline one has no description.
  m.commands = {command::Command{.Name = "deploy", .Description = "ship it"}};
  skill::Skill inlineSkill, subagent;
  inlineSkill.Name = "lint";
  subagent.Name = "review";
  subagent.Description = "second look";
  subagent.RunAs = std::string(skill::kRunAsSubagent);
  m.skills = {inlineSkill, subagent};
  const std::vector<chatTUI::compItem> items = m.slashItems();
  // The count is 30: 27 built-ins (indices 0 to 26, ending with /quit), then the custom command at
  // 27, then the two skills.
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(items[0], (chatTUI::compItem{"/compact", "/compact ", "compact context", false}));
  EXPECT_EQ(items[26].label, "/quit");
  EXPECT_EQ(items[27], (chatTUI::compItem{"/deploy", "/deploy ", "ship it", false}));
  EXPECT_EQ(items[28], (chatTUI::compItem{"/lint", "/lint ", "", false}));
  // A subagent skill's label gets a 🧬 prefix, but its insert text stays plain. A skill without a
  // description gets an empty hint.
  EXPECT_EQ(items[29], (chatTUI::compItem{"🧬 /review", "/review ", "second look", false}));
}

// Builds a project tree for @-references: nested folders, an empty folder (map), a dot file, and
// files that share the prefix "ab" at different depths.
class AtReferences : public Completion {
 protected:
  void SetUp() override {
    Completion::SetUp();
    tmp_.write("project/src/main.cpp", "");
    tmp_.write("project/src/other.cpp", "");
    tmp_.mkdir("project/src/map");
    tmp_.write("project/src/zmap.txt", "");
    tmp_.write("project/.hidden", "");
    tmp_.write("project/abx.txt", "");
    tmp_.write("project/zeta.txt", "");
    tmp_.write("project/deep/abc.txt", "");
    tmp_.write("project/a/bee.txt", "");
    tmp_.write("project/a/cat.txt", "");
  }
};

TEST_F(AtReferences, TheTokenAtTheEndListsFolderEntries) {
  chatTUI& m = startOn("local/m1");
  struct Case {
    const char* text;
    std::vector<std::string> labels;
    std::vector<std::string> hints;
  };
  // Traced cases: "see @src/ma" lists the folder map/ before the file main.cpp. "mail@host" has no
  // token starting with "@", so no popup opens. "@a/b" lists inside a/. "@." shows dot entries,
  // while plain "@" leaves them out and lists folders before files. "@ab" lists the root match
  // abx.txt first, then the search hit deep/abc.txt, hinted "file".
  const std::vector<Case> cases = {
      {"see @src/ma", {"map/", "main.cpp"}, {"dir", ""}},
      {"mail@host", {}, {}},
      {"@a/b", {"bee.txt"}, {""}},
      {"@.", {".git/", ".hidden"}, {"dir", ""}},
      {"@", {"a/", "deep/", "src/", "abx.txt", "zeta.txt"}, {"dir", "dir", "dir", "", ""}},
      {"@ab", {"abx.txt", "deep/abc.txt"}, {"", "file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    retype(c.text);
    EXPECT_EQ(labels(), c.labels);
    EXPECT_EQ(hints(), c.hints);
    // The popup is active exactly when the case expects labels, so an empty result closes it
    // instead of showing an empty list.
    EXPECT_EQ(m.completion.active, !c.labels.empty());
  }
  retype("see @src/ma");
  // A folder item inserts the whole reference with a trailing slash and is marked descend, so Tab
  // keeps the popup open one level deeper.
  EXPECT_EQ(m.completion.items[0].insert, "@src/map/");
  EXPECT_TRUE(m.completion.items[0].descend);
  key("tab");
  EXPECT_EQ(m.input.Value(), "see @src/map/");
}

TEST_F(AtReferences, SearchHitsAreCachedPerQuery) {
  chatTUI& m = startOn("local/m1");
  retype("@abc");
  EXPECT_EQ(labels(), std::vector<std::string>{"deep/abc.txt"});
  // The search hits are stored under the query "abc", without the "@".
  EXPECT_EQ(m.fileSearchCache.count("abc"), 1u);
  // A matching file created after the first search is not found by the same query, which shows the
  // second "@abc" answer came from the cache.
  tmp_.write("project/deep/abcd.txt", "");
  retype("@abc");
  EXPECT_EQ(labels(), std::vector<std::string>{"deep/abc.txt"}) << "the query was searched before";
  // A listing of the folder itself is read afresh.
  retype("@deep/abc");
  // A path with a folder part lists that folder directly, so the new abcd.txt appears there.
  EXPECT_EQ(labels(), (std::vector<std::string>{"abc.txt", "abcd.txt"}));
}

TEST_F(AtReferences, ResourcesOfAConnectedServer) {
  // A plugin entry is appended to the config, pointing at the MCP test fixture with its surfaces
  // on, so the host connects to a server that offers a resource.
  std::string cfg = tarnwick::testing::TempTree::read(tmp_.path("xdg/tarnwick/config.toml"));
  cfg += "\n[[plugins]]\nname = \"fx\"\ncommand = \"" + std::string(TW_MCP_FIXTURE) +
         "\"\nargs = [\"serve\", \"--surfaces\", \"yes\"]\n";
  tmp_.write("xdg/tarnwick/config.toml", cfg);
  chatTUI& m = startOn("local/m1");
  // Connecting takes time, so the test polls for up to 30 seconds until the host lists at least
  // one resource, and then gives the host to the model.
  ASSERT_TRUE(tarnwick::testing::Eventually([&] {
    auto host = m.ctrl->Host();
    return host && !host->Resources().empty();
  }, std::chrono::seconds(30)));
  m.host = m.ctrl->Host();

  retype("@fx:fx");
  // "@fx:fx" matches the resource's label and shows its name as the hint.
  EXPECT_EQ(labels(), std::vector<std::string>{"@fx:fx://r"});
  EXPECT_EQ(hints(), std::vector<std::string>{"r"});
  retype("@fx:zz");
  // A query with a server prefix is matched only against that server's resources, so "@fx:zz"
  // finds nothing and the popup closes.
  EXPECT_FALSE(m.completion.active) << "the server's resources alone are asked";
  retype("@");
  ASSERT_FALSE(labels().empty());
  // A bare "@" lists the resource after all the root folder and file entries.
  EXPECT_EQ(labels().back(), "@fx:fx://r") << "every resource after the root entries";
}

}  // namespace
}  // namespace tarnwick::cli
