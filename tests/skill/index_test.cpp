/*
 * Tests how skills become the index section of the system prompt. indexLine renders one skill as a
 * single line, capped at 135 runes, with the description clipped by clipRunes when it is too long.
 * ApplyIndex adds a heading, an explanatory paragraph and a fenced block of those lines, in the
 * order they are given. It caps the block at 4000 runes and adds a truncation note when it cuts.
 * All lengths here are counted in runes, not bytes.
 */
#include "skill/index.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tarnwick::skill {
namespace {

// Each "é" is two bytes but only one rune, so a rune-based cap and a byte-based cap give different
// results on this input.
std::string runes(size_t n, std::string_view r = "é") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += r;
  return out;
}

Skill skill(std::string name, std::string description, bool subagent = false) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.RunAs = std::string(subagent ? kRunAsSubagent : kRunAsInline);
  return s;
}

// A 20-rune name with the subagent tag takes 38 runes: "- " plus the name, 13 for " [🧬 subagent]",
// and 3 for " — ". That leaves exactly 97 description runes within 135. At 98, the description
// clips to 96 runes plus "…". An inline "a" takes 6 runes, which leaves room for 129. Multi-line
// descriptions are trimmed and joined with spaces, and a blank one gets the placeholder text.
TEST(SkillsIndex, LineBudget) {
  std::string name20 = std::string(20, 'n');
  std::string keep = runes(97);
  std::string cut = runes(98);
  struct {
    Skill s;
    std::string want;
  } cases[] = {
      {skill(name20, keep, true), "- " + name20 + " [🧬 subagent] — " + keep},
      {skill(name20, cut, true), "- " + name20 + " [🧬 subagent] — " + runes(96) + "…"},
      {skill("a", runes(129)), "- a — " + runes(129)},
      {skill("a", runes(130)), "- a — " + runes(128) + "…"},
      {skill("multi", " first\nsecond \n"), "- multi — first second"},
      {skill("bare", " \n ", true),
       "- bare [🧬 subagent] — (no description — frontmatter is missing a \"description:\" "
       "line; "
       "tell the user to add one)"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexLine(c.s), c.want) << c.s.Name;
  EXPECT_EQ(clipRunes("abc", 1), "a");
  EXPECT_EQ(clipRunes("abc", 3), "abc");
  // A 64-rune name still yields exactly 135 runes, so the cap applies to the whole line, not just
  // the description.
  EXPECT_EQ(base::RuneCount(indexLine(skill(std::string(64, 'x'), runes(300), true))), 135u);
}

TEST(SkillsIndex, Section) {
  // An empty skill list returns the prompt unchanged, with no heading added.
  EXPECT_EQ(ApplyIndex("base prompt\n", {}), "base prompt\n");

  // The output lists b before a, so entries keep the input order and are not sorted.
  std::string out = ApplyIndex("P", {skill("b", "second"), skill("a", "first", true)});
  ASSERT_TRUE(out.starts_with("P\n\n# Skills — playbooks you can invoke\n\n")) << out;
  EXPECT_TRUE(out.ends_with("\n\n```\n- b — second\n- a [🧬 subagent] — first\n```")) << out;
  // Starting the search at 3 skips the blank line between "P" and the heading, and lands on the
  // one that ends the heading.
  size_t header = out.find("\n\n", 3) + 2;
  std::string paragraph = out.substr(header, out.find("\n\n```") - header);
  // The paragraph is checked loosely on size, about 1000 bytes give or take 150. The loop below
  // then requires the key phrases it must contain.
  EXPECT_NEAR(static_cast<double>(paragraph.size()), 1000, 150);
  for (std::string_view point : {"run_skill({ name: \"<skill-name>\", arguments: \"<task>\" })",
                                 "[🧬 subagent]", "/<name>", "final answer", "tool result"}) {
    EXPECT_NE(paragraph.find(point), std::string::npos) << point;
  }
}

// n lines: names s1000, s1001, ... (5 runes), so each line is 10 runes plus its
// description; every line but the last has 89 description runes, the last 90.
std::vector<Skill> lines(int n) {
  std::vector<Skill> out;
  for (int i = 0; i < n; ++i) {
    // With the 5-rune names and 89-rune descriptions, each line comes to 99 runes. The last line
    // is 100 runes, which makes the totals below come out round.
    out.push_back(skill("s" + std::to_string(1000 + i), runes(i + 1 == n ? 90 : 89)));
  }
  return out;
}

// Returns what lies between the first opening fence and the last closing fence, excluding the
// newlines next to them.
std::string fenced(const std::string& s) {
  size_t open = s.find("```\n") + 4;
  return s.substr(open, s.rfind("\n```") - open);
}

TEST(SkillsIndex, BlockCap) {
  // 100 lines: 99 * 99 + 100 runes + 99 line breaks = 10,000 runes.
  std::string cut = fenced(ApplyIndex("", lines(100)));
  // The note reports 10000 minus 4000, which is the runes dropped, not the runes kept.
  const std::string note = "\n… (truncated 6000 chars)";
  ASSERT_TRUE(cut.ends_with(note)) << cut.substr(cut.size() - 60);
  std::string kept = cut.substr(0, cut.size() - note.size());
  // The part kept is exactly at the cap and is a plain prefix of the full block, even if that cuts
  // a line partway through.
  EXPECT_EQ(base::RuneCount(kept), 4000u);
  std::string full;
  for (const Skill& s : lines(100)) full += (full.empty() ? "" : "\n") + indexLine(s);
  EXPECT_EQ(base::RuneCount(full), 10000u);
  EXPECT_TRUE(full.starts_with(kept));

  // 40 lines: 39 * 99 + 100 runes + 39 line breaks = 4,000 runes, not cut.
  std::string whole = fenced(ApplyIndex("", lines(40)));
  // 40 lines total exactly 4000 runes and are not cut, so the cap lets a block of its exact size
  // through.
  EXPECT_EQ(base::RuneCount(whole), 4000u);
  EXPECT_EQ(whole.find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::skill
