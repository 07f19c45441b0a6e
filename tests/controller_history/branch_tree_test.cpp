// The pure history helpers: "/branch" arguments, the tree text, short ids, titles, finding
// a branch from what the user typed, and the cold-resume notice.
#include "control/branch_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;

// Checks the pure helpers behind /branch and history. ParseBranchTarget splits an optional leading
// turn from a name, shortBranchID shortens ids, and branchTitle picks a title from the name or
// preview with a width that shrinks by depth. FormatBranchTree draws the parent links as a tree,
// resolveBranch finds a branch from typed text, and roundToMinute and coldResumeNotice turn idle
// time into the resume notice. This helper gives every BranchInfo the path "/s/<id>.jsonl", which
// is the path the path-based lookup row types.
agent::BranchInfo branch(std::string id, std::string parent = "", std::string name = "",
                         std::string preview = "", int64_t turns = 1) {
  agent::BranchInfo b;
  b.Meta.ID = std::move(id);
  b.Meta.ParentID = std::move(parent);
  b.Meta.Name = std::move(name);
  b.Preview = std::move(preview);
  b.Turns = turns;
  b.Path = "/s/" + b.Meta.ID + ".jsonl";
  return b;
}

TEST(ParseBranchTarget, Table) {
  struct Case {
    std::string arg;
    int64_t turn;
    std::string name;
    bool given;
  };
  // A leading positive integer sets Turn and TurnGiven, and the rest is trimmed but keeps its
  // inner spaces. Text that does not parse fully as a number, such as "3x" or a value too large to
  // hold, stays part of the name.
  const std::vector<Case> cases = {
      {"", 0, "", false},
      {"  \t ", 0, "", false},
      {"fix it", 0, "fix it", false},
      {"  fix   it ", 0, "fix   it", false},
      {"3 fix", 3, "fix", true},
      {"1", 1, "", true},
      {"+2 a", 2, "a", true},
      {" 12   two  words ", 12, "two  words", true},
      {"3x y", 0, "3x y", false},
      {"99999999999999999999 big", 0, "99999999999999999999 big", false},
  };
  for (const auto& c : cases) {
    auto got = ParseBranchTarget(c.arg);
    ASSERT_TRUE(got.has_value()) << c.arg;
    EXPECT_EQ(got->Turn, c.turn) << c.arg;
    EXPECT_EQ(got->Name, c.name) << c.arg;
    EXPECT_EQ(got->TurnGiven, c.given) << c.arg;
  }
  // Zero, "-0" and negative turns are refused with the usage text, not taken as names.
  for (std::string bad : {"0", "-2 x", "-0", " 0 name"}) {
    auto got = ParseBranchTarget(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "usage: /branch [turn] [name]");
  }
}

TEST(ShortBranchID, LogStampsShortenOthersAreCut) {
  // An id with a 15-character stamp followed by a dot loses its first four characters and keeps up
  // to three digits of the fraction, so ".123456789" becomes ".123". A dot with no digits after it
  // is dropped. Any other id longer than 18 characters keeps 17 and gains "...". Runs of
  // whitespace become one space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20250314-093015.123456789-gpt-5", "0314-093015.123"},
      {"20250314-093015.12", "0314-093015.12"},
      {"20250314-093015.", "0314-093015"},
      {"20250314-093015.x7", "0314-093015"},
      {"20250314-093015", "20250314-093015"},  // 15 characters: not a stamp
      {"20250314_093015.123", "20250314_093015.1..."},
      {"main", "main"},
      {"exactly-eighteen-c", "exactly-eighteen-c"},
      {"nineteen-characters", "nineteen-characte..."},
      {"two\n  lines", "two lines"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(shortBranchID(id), want) << id;
}

TEST(BranchTitle, JSONKindsNamesAndWidths) {
  struct Case {
    std::string name, preview;
    int depth;
    std::string want;
  };
  const std::string long40(40, 'a');
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  std::string accents31;
  for (int i = 0; i < 31; ++i) accents31 += "é";
  // JSON is classified by keys in any case: a status of "Success" gives "JSON response: success",
  // and "error" or "errors" gives an error payload. A non-blank name wins over the preview, and a
  // name that looks like JSON is classified too. Width starts at 32 characters (31 plus "..." when
  // over) and drops by 4 per depth level, down to 17 from depth 4. Width is counted in characters,
  // as the accent row shows.
  const std::vector<Case> cases = {
      {"", "[1, 2]", 0, "JSON array"},
      {"", R"({"MSG": "done", "status": "Success"})", 0, "JSON response: success"},
      {"", R"({"msg": "done"})", 0, "JSON object"},
      {"", R"({"a": 1})", 0, "JSON object"},
      {"", R"({"Error": "boom"})", 0, "JSON payload: error"},
      {"", R"({"errors": []})", 0, "JSON payload: error"},
      {"  {\"x\":1}", "preview", 0, "JSON object"},
      {"fix login", "ignored preview", 0, "fix login"},
      {"   ", "  first\n\tprompt  ", 0, "first prompt"},
      {"", "", 0, "(untitled)"},
      {"", long40, 0, std::string(31, 'a') + "..."},
      {"", long40, 1, std::string(27, 'a') + "..."},
      {"", long40, 2, std::string(23, 'a') + "..."},
      {"", long40, 3, std::string(19, 'a') + "..."},
      {"", long40, 4, std::string(17, 'a') + "..."},
      {"", long40, 9, std::string(17, 'a') + "..."},
      {"", std::string(32, 'b'), 0, std::string(32, 'b')},
      {"", accents, 0, accents31 + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(branchTitle(c.name, c.preview, c.depth), c.want) << c.name << "|" << c.preview;
  }
}

TEST(FormatBranchTree, RootWithTwoForksAndAGrandchild) {
  std::vector<agent::BranchInfo> list = {
      branch("20250314-093015.123456789-m", "", "", "start here", 3),
      branch("20250314-100000.000000001-m", "20250314-093015.123456789-m", "first fork", "", 1),
      branch("20250314-110000.5-m", "20250314-093015.123456789-m", "second", "", 2),
      branch("grandchild", "20250314-110000.5-m", "", "deep prompt", 0),
  };
  // Stamp ids print shortened and other ids print whole. Counts use "turn" or "turns" by number,
  // and the branch passed as current gets a "current" suffix.
  EXPECT_EQ(FormatBranchTree(list, "20250314-110000.5-m"),
            "branches:\n"
            "└─ 0314-093015.123  start here  3 turns\n"
            "   ├─ 0314-100000.000  first fork  1 turn\n"
            "   └─ 0314-110000.5  second  2 turns  current\n"
            "      └─ grandchild  deep prompt  0 turns");
}

TEST(FormatBranchTree, PrefixesUnderAMiddleChildAndSeveralRoots) {
  std::vector<agent::BranchInfo> list = {
      branch("a", "", "A"),       branch("b", "", "B"),    branch("a1", "a", "A1"),
      branch("a11", "a1", "A11"), branch("a2", "a", "A2"), branch("orphan", "gone", "O"),
  };
  // A branch whose parent is missing counts as a root. A child's prefix continues with "│  " under
  // a non-last sibling and "   " under the last one.
  EXPECT_EQ(FormatBranchTree(list, "none"),
            "branches:\n"
            "├─ a  A  1 turn\n"
            "│  ├─ a1  A1  1 turn\n"
            "│  │  └─ a11  A11  1 turn\n"
            "│  └─ a2  A2  1 turn\n"
            "├─ b  B  1 turn\n"
            "└─ orphan  O  1 turn");
}

TEST(FormatBranchTree, EmptyListAndCyclesPrintEachBranchOnce) {
  EXPECT_EQ(FormatBranchTree({}, "x"), "branches: none");
  std::vector<agent::BranchInfo> list = {
      branch("root", "", "R"),
      branch("x", "y", "X"),
      branch("y", "x", "Y"),
      branch("self", "self", "S"),
  };
  // Members of a parent cycle are reached from no root, so each printed tree draws its top line
  // with "└─". Every branch still appears exactly once.
  EXPECT_EQ(FormatBranchTree(list, "y"),
            "branches:\n"
            "└─ root  R  1 turn\n"
            "└─ x  X  1 turn\n"
            "   └─ y  Y  1 turn  current\n"
            "└─ self  S  1 turn");
}

TEST(ResolveBranch, ExactIdsWinPrefixesMustBeUnique) {
  std::vector<agent::BranchInfo> list = {
      branch("20250314-093015.123456789-m", "", "Fix Login"),
      branch("20250314-093015.987654321-m", "", ""),
      branch("20250315-080000.1-m", "", "  spaced  "),
  };
  // "20" is a prefix of all three short forms, so the match is ambiguous.
  auto amb = resolveBranch(list, "20");
  ASSERT_FALSE(amb.has_value());
  EXPECT_EQ(amb.error().message(), "branch \"20\" is ambiguous");

  auto missing = resolveBranch(list, "no\"pe");
  ASSERT_FALSE(missing.has_value());
  // The not-found message quotes the target with its inner quote escaped.
  EXPECT_EQ(missing.error().message(), "branch \"no\\\"pe\" not found");

  struct Case {
    std::string target;
    std::string wantID;
  };
  // Targets match a full id in any case, a trimmed name in any case, a prefix of the short id or
  // the branch's path.
  const std::vector<Case> cases = {
      {"20250314-093015.987654321-M", "20250314-093015.987654321-m"},  // full id, any case
      {"fix login", "20250314-093015.123456789-m"},                    // name, any case
      {"SPACED", "20250315-080000.1-m"},                               // trimmed name
      {"0315", "20250315-080000.1-m"},                                 // short-id prefix
      {"0314-093015.9", "20250314-093015.987654321-m"},
      {"/s/20250314-093015.123456789-m.jsonl", "20250314-093015.123456789-m"},  // path
  };
  for (const auto& c : cases) {
    auto got = resolveBranch(list, c.target);
    ASSERT_TRUE(got.has_value()) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->Meta.ID, c.wantID) << c.target;
  }
}

TEST(ResolveBranch, AnExactIdWinsOverCandidatesFoundBeforeIt) {
  // "abc" is a prefix of "abc-long", which comes first in the list, yet the exact id is returned.
  std::vector<agent::BranchInfo> list = {branch("abc-long"), branch("abc")};
  auto got = resolveBranch(list, "abc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Meta.ID, "abc");
}

TEST(BranchDisplayName, NameAndIdOrIdAlone) {
  EXPECT_EQ(branchDisplayName(branch("id1", "", "fix")), "fix (id1)");
  EXPECT_EQ(branchDisplayName(branch("id1", "", "  ")), "id1");
}

TEST(RoundToMinute, HalvesAwayFromZeroAndTheExtremesStayInRange) {
  using ns = std::chrono::nanoseconds;
  // Halves round away from zero: 30 s gives one minute and -30 s gives minus one minute. The
  // largest duration sits about 16.85 s past the boundary of 153722867 minutes, so it rounds down
  // to that boundary, and the smallest rounds to its negative, with no overflow.
  const std::vector<std::pair<ns, ns>> cases = {
      {ns(0), ns(0)},
      {29s + 999ms, ns(0)},
      {30s, 1min},
      {-30s, -1min},
      {-29s, ns(0)},
      {26h + 4min + 30s, 26h + 5min},
      {ns::max(), ns(9223372020000000000)},
      {ns::min(), ns(-9223372020000000000)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(roundToMinute(in), want) << in.count();
}

TEST(ColdResumeNotice, IdleTimeInWholeMinutes) {
  // The idle time is rounded to whole minutes and printed as "26h5m0s", and the count is the
  // number of elided tool results.
  EXPECT_EQ(coldResumeNotice(26h + 5min + 12s, 2),
            "resumed after 26h5m0s idle (provider cache expired) — elided 2 stale tool results "
            "to cheapen the cold restart");
  // The first 27 characters cover "resumed after ", the seven-character duration and " idle ".
  // Here 26h4m30s rounds up while 24h plus 29.999 s rounds down.
  EXPECT_EQ(coldResumeNotice(26h + 4min + 30s, 1).substr(0, 27), "resumed after 26h5m0s idle ");
  EXPECT_EQ(coldResumeNotice(24h + 29s + 999ms, 1).substr(0, 27), "resumed after 24h0m0s idle ");
}

}  // namespace
}  // namespace tarnwick::control
