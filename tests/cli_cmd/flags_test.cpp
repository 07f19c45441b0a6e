/*
 * Tests FlagSet, the command-line flag parser used by the subcommands, and parseIntText, the
 * integer reader behind its int flags. RunLike registers the flags of `run` on a FlagSet that
 * writes to a string stream, so each case can check the bound variables, the leftover arguments
 * from Args() and any text written. Parse returns false both on an error and on a help request. In
 * either case it writes the message (empty for help) and then the same listing Usage() prints,
 * sorted by name.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick::cli {
namespace {

// The flags of `run`, as a subcommand declares them.
struct RunLike {
  // Declared before fs on purpose: members are built in declaration order, and fs is constructed
  // with a reference to this stream.
  std::ostringstream err;
  FlagSet fs{"run", err};
  std::string model, resume;
  int64_t steps = 0;
  // cont is bound by two flags, so whichever of -continue and -c comes last on the command line
  // decides it.
  bool cont = false, thinking = false;
  RunLike() {
    fs.String(&model, "model", "", "provider name");
    fs.Int(&steps, "max-steps", 0, "max rounds");
    fs.Bool(&cont, "continue", false, "resume the most recent saved session");
    fs.Bool(&cont, "c", false, "shorthand for --continue");
    fs.Bool(&thinking, "show-thinking", false, "show thinking");
    fs.String(&resume, "resume", "", "resume a file");
  }
};

TEST(FlagSet, ParsesTheForms) {
  // Each case holds the arguments and the expected model, max-steps, continue and leftovers. One
  // dash or two mean the same. "--model=" sets an empty value and leaves "x" over. The first
  // non-flag ("fix") stops parsing, so later flags stay as arguments. "--" is consumed and ends
  // the flags, while a lone "-" is kept as an argument. Max-steps: "0x1F" is 31, "010" is octal 8,
  // and "-1_000" is -1000.
  struct Case {
    std::vector<std::string> args;
    std::string model;
    int64_t steps;
    bool cont;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-model=m"}, "m", 0, false, {}},
      {{"--model", "m"}, "m", 0, false, {}},
      {{"--model=", "x"}, "", 0, false, {"x"}},
      {{"-c"}, "", 0, true, {}},
      {{"-c", "--c=false"}, "", 0, false, {}},
      {{"--continue=true", "-c=0"}, "", 0, false, {}},
      {{"-c=T", "task"}, "", 0, true, {"task"}},
      {{"fix", "it", "--model", "m"}, "", 0, false, {"fix", "it", "--model", "m"}},
      {{"--max-steps", "0x1F", "a"}, "", 31, false, {"a"}},
      {{"--max-steps=-1_000"}, "", -1000, false, {}},
      {{"--max-steps=010"}, "", 8, false, {}},
      {{"--", "-c", "x"}, "", 0, false, {"-c", "x"}},
      {{"-", "-c"}, "", 0, false, {"-", "-c"}},
      {{"--model", "-c"}, "-c", 0, false, {}},  // a value may start with a hyphen
      {{}, "", 0, false, {}},
  };
  // A fresh RunLike per case, so values, leftovers and error text never carry over from the
  // previous case.
  for (const Case& c : cases) {
    RunLike r;
    // ASSERT ends the whole test at the first case that fails to parse, since later checks would
    // only repeat the failure.
    ASSERT_TRUE(r.fs.Parse(c.args)) << ::testing::PrintToString(c.args) << r.err.str();
    EXPECT_EQ(r.model, c.model) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.steps, c.steps) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.cont, c.cont) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.fs.Args(), c.rest) << ::testing::PrintToString(c.args);
    // A successful parse writes nothing, not even the listing.
    EXPECT_EQ(r.err.str(), "");
  }
}

TEST(FlagSet, ErrorsWriteTheMessageThenTheListing) {
  // Error names are printed with one dash whatever was typed ("--bogus" gives "-bogus").
  // 9223372036854775808 is one past INT64_MAX, so it is a range error, not a syntax one. "1__0"
  // has a doubled underscore and "0x" has no digits after its prefix. "---model" and the empty
  // name in "-=x" are syntax errors. -version is not registered, so it is unknown like any other.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line; "" for a help request
  } cases[] = {
      {{"--bogus", "x"}, "flag provided but not defined: -bogus"},
      {{"--version"}, "flag provided but not defined: -version"},
      {{"--model"}, "flag needs an argument: -model"},
      {{"-c=maybe"}, "invalid boolean value \"maybe\" for -c: parse error"},
      {{"--max-steps", "ten"}, "invalid value \"ten\" for flag -max-steps: parse error"},
      {{"--max-steps=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-steps: value out of range"},
      {{"--max-steps=1__0"}, "invalid value \"1__0\" for flag -max-steps: parse error"},
      {{"--max-steps=0x"}, "invalid value \"0x\" for flag -max-steps: parse error"},
      {{"---model"}, "bad flag syntax: ---model"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    RunLike r;
    EXPECT_FALSE(r.fs.Parse(c.args)) << ::testing::PrintToString(c.args);
    // For "--model" this expects "flag needs an argument: -model\nUsage of run:\n". For "-h" it
    // expects only "Usage of run:\n". starts_with is used because the flag listing follows.
    const std::string want = (c.message.empty() ? "" : c.message + "\n") + "Usage of run:\n";
    EXPECT_TRUE(r.err.str().starts_with(want)) << r.err.str();
  }
}

// The listing is sorted by name (addr before n), not by registration order. A string flag shows
// "string" and an int flag "int"; a bool shows no kind. A backquoted word in the help text
// replaces the kind and loses its quotes ("-out FILE"). Help lines start with four spaces and a
// tab, also after an embedded newline. A default appears only when it is not the zero value, and
// string defaults are quoted. The one-letter flag without a kind (-x) keeps its help on the same
// line after a tab, while "-n int" does not.
TEST(FlagSet, ListsFlagsByNameWithKindHelpAndNonZeroDefault) {
  std::ostringstream err;
  FlagSet fs("config auto-plan", err);
  std::string s, q, backquoted;
  int64_t n = 0, zero = 0;
  bool b = false, t = false;
  fs.Int(&n, "n", 7, "count");
  fs.String(&s, "addr", "127.0.0.1:8787", "listen address");
  fs.String(&q, "empty", "", "no default");
  fs.String(&backquoted, "out", "", "write to `FILE`\nsecond line");
  fs.Int(&zero, "zero", 0, "zero default");
  fs.Bool(&b, "local", false, "write ./tarnwick.toml instead of the user config");
  fs.Bool(&t, "x", true, "on by default");
  // Registration itself stores the default into the bound variable, before any Parse call.
  EXPECT_EQ(s, "127.0.0.1:8787");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(t);
  fs.Usage();
  EXPECT_EQ(err.str(),
            "Usage of config auto-plan:\n"
            "  -addr string\n"
            "    \tlisten address (default \"127.0.0.1:8787\")\n"
            "  -empty string\n"
            "    \tno default\n"
            "  -local\n"
            "    \twrite ./tarnwick.toml instead of the user config\n"
            "  -n int\n"
            "    \tcount (default 7)\n"
            "  -out FILE\n"
            "    \twrite to FILE\n"
            "    \tsecond line\n"
            "  -x\ton by default (default true)\n"
            "  -zero int\n"
            "    \tzero default\n");
}

// Cases: prefixes 0b, 0o and 0x/0X are accepted, and a bare leading 0 means octal, so "08" fails.
// An underscore may follow a prefix ("0X_ff") or sit between digits, but may not lead or trail. A
// sign is allowed, but spaces and empty text are not. range is set only when well-formed digits
// overflow: -9223372036854775809 is one below INT64_MIN, and 0x8000000000000000 is 2^63.
TEST(ParseIntText, FollowsGoBaseZeroRules) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
    bool range;
  } cases[] = {
      {"0", true, 0, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"+12", true, 12, false},
      {"0b101", true, 5, false},
      {"0o17", true, 15, false},
      {"0X_ff", true, 255, false},
      {"1_000", true, 1000, false},
      {"_1", false, 0, false},
      {"1_", false, 0, false},
      {"08", false, 0, false},
      {"", false, 0, false},
      {"-", false, 0, false},
      {" 1", false, 0, false},
      {"-9223372036854775809", false, 0, true},
      {"0x8000000000000000", false, 0, true},
  };
  for (const Case& c : cases) {
    // -42 is a sentinel, so a passing case that left v unwritten would show. v is not checked on
    // failure.
    int64_t v = -42;
    // Reset for each case, so a range flag left over from an earlier case can't mask this one.
    bool range = false;
    EXPECT_EQ(parseIntText(c.text, v, range), c.ok) << c.text;
    EXPECT_EQ(range, c.range) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::cli
