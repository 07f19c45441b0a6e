/*
 * Checks the built-in skills and how they react to the process-wide extra read tools. These
 * include their order, run modes and allowed tool lists, and the size and closing paragraphs of
 * each body. SetExtraReadTools changes shared state that builtinSkills and a Store both read. For
 * that reason each test that touches it holds an ExtraToolsReset, and the last test changes the
 * list on another thread while the store is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "skill/skill.h"
#include "support/temp_tree.h"

namespace tarnwick::skill {
namespace {

using Tools = std::vector<std::string>;

// Looks a skill up by exact name. If the name is missing, it records a non-fatal failure and
// returns a static empty Skill, so the caller can keep checking without crashing.
const Skill& byName(const std::vector<Skill>& all, std::string_view name) {
  for (const Skill& s : all) {
    if (s.Name == name) return s;
  }
  static Skill none;
  ADD_FAILURE() << "no built-in " << name;
  return none;
}

// Restores the process-wide list for the next test.
struct ExtraToolsReset {
  // Because this runs in a destructor, the extra list is cleared even when an assertion ends the
  // test early.
  ~ExtraToolsReset() { SetExtraReadTools({}); }
};

TEST(BuiltinSkills, OrderRunAsAndAllowedTools) {
  ExtraToolsReset reset;
  // The list is cleared explicitly because it is process-wide, and a test that ran earlier may
  // have left tools in it.
  SetExtraReadTools({});
  auto all = builtinSkills();
  std::vector<std::string> order;
  for (const Skill& s : all) order.push_back(s.Name);
  // All seven built-ins appear in this exact order, and each name appears once.
  EXPECT_EQ(order, (Tools{"init", "explore", "research", "install-capability", "review",
                          "security-review", "test"}));
  EXPECT_EQ(byName(all, "explore").AllowedTools, (Tools{"read_file", "ls", "glob", "grep"}));
  EXPECT_EQ(byName(all, "research").AllowedTools,
            (Tools{"read_file", "ls", "glob", "grep", "web_fetch"}));
  EXPECT_EQ(byName(all, "review").AllowedTools, (Tools{"read_file", "ls", "glob", "grep", "bash"}));
  EXPECT_EQ(byName(all, "security-review").AllowedTools,
            (Tools{"read_file", "ls", "glob", "grep", "bash"}));

  // The extra tools are inserted after the four base read tools and before a skill's own addition,
  // such as web_fetch or bash, keeping the order they were given in.
  SetExtraReadTools({"A", "B"});
  all = builtinSkills();
  EXPECT_EQ(byName(all, "explore").AllowedTools,
            (Tools{"read_file", "ls", "glob", "grep", "A", "B"}));
  EXPECT_EQ(byName(all, "research").AllowedTools,
            (Tools{"read_file", "ls", "glob", "grep", "A", "B", "web_fetch"}));
  EXPECT_EQ(byName(all, "review").AllowedTools,
            (Tools{"read_file", "ls", "glob", "grep", "A", "B", "bash"}));

  // Callers own their lists.
  all[1].AllowedTools.push_back("mutated");
  // Six is the four base tools plus A and B. The earlier push onto a returned copy does not show
  // up in a new call to builtinSkills.
  EXPECT_EQ(byName(builtinSkills(), "explore").AllowedTools.size(), 6u);
}

// Each entry gives a built-in's name, whether it runs as a subagent, and the approximate size of
// its body in bytes.
TEST(BuiltinSkills, BodiesKeepTheirShape) {
  struct Want {
    std::string name;
    bool subagent;
    size_t bytes;
  } wants[] = {{"init", false, 2084},    {"explore", true, 1987},
               {"research", true, 1542}, {"install-capability", false, 3572},
               {"review", true, 2417},   {"security-review", true, 2274},
               {"test", false, 1680}};
  auto all = builtinSkills();
  std::string sharedTail;
  for (const Want& w : wants) {
    const Skill& s = byName(all, w.name);
    SCOPED_TRACE(w.name);
    EXPECT_EQ(s.Scope, "builtin");
    EXPECT_EQ(s.Path, "(builtin)");
    EXPECT_EQ(s.RunAs, w.subagent ? "subagent" : "inline");
    EXPECT_TRUE(s.Model.empty() && s.Effort.empty());
    EXPECT_FALSE(s.Description.empty());
    // Sizes may drift by 10 percent. For example, init at 2084 bytes passes anywhere from about
    // 1876 to 2292.
    EXPECT_NEAR(static_cast<double>(s.Body.size()), static_cast<double>(w.bytes), w.bytes * 0.1);
    // Inline skills open with the INLINED sentence and carry no tool list, so nothing else about
    // them is checked.
    if (!w.subagent) {
      EXPECT_TRUE(s.Body.starts_with("This skill is INLINED"));
      EXPECT_TRUE(s.AllowedTools.empty());
      continue;
    }
    EXPECT_TRUE(s.Body.starts_with("You are running as"));
    // The last three paragraphs: the first two are the same in every sub-agent body.
    size_t last = s.Body.rfind("\n\n");
    size_t second = s.Body.rfind("\n\n", last - 1);
    size_t third = s.Body.rfind("\n\n", second - 1);
    // tail covers the third-to-last and second-to-last paragraphs. The final paragraph is checked
    // on its own, because it is allowed to differ.
    std::string tail = s.Body.substr(third, last - third);
    EXPECT_NE(tail.find("must name the searches"), std::string::npos);
    EXPECT_NE(s.Body.substr(last).find("Stay on the parent's 'task'"), std::string::npos);
    // The first subagent body that is seen sets the reference tail, and every later one must match
    // it exactly.
    if (sharedTail.empty()) sharedTail = tail;
    EXPECT_EQ(tail, sharedTail);
  }
}

// A Store reads the built-ins while another thread keeps replacing the extra tool list.
TEST(BuiltinSkills, ExtraToolsChangeWhileStoresList) {
  ExtraToolsReset reset;
  tarnwick::testing::TempTree t;
  t.write("proj/.tarnwick/skills/mine.md", "---\ndescription: d\n---\nbody\n");
  auto st = New(StoreOptions{.HomeDir = t.path("home"), .ProjectRoot = t.path("proj")});
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // The writer always sets exactly two tools and only varies their names.
    for (int i = 0; !stop; ++i) SetExtraReadTools({"t" + std::to_string(i % 3), "x"});
  });
  for (int i = 0; i < 200; ++i) {
    auto explore = st->Read("explore");
    ASSERT_TRUE(explore);
    size_t n = explore->AllowedTools.size();
    // Four means the read happened before the writer's first update, and six means after. Any
    // other count would be a partly updated list.
    EXPECT_TRUE(n == 4 || n == 6) << n;
  }
  // Setting stop ends the writer's loop, so the jthread destructor can join it.
  stop = true;
}

}  // namespace
}  // namespace tarnwick::skill
