/*
 * Tests for CommandMatches, which decides whether an executed shell command covers a required one,
 * and its helpers. Both commands are split into segments at &&, ||, ;, | and newlines, with blank
 * and # comment segments dropped. Each required segment must be covered by an executed segment
 * that starts with the same program and holds all its tokens in any order; a one-token requirement
 * needs a segment equal to it. A requirement with no segments never matches.
 */
#include "evidence/command.h"

#include <gtest/gtest.h>

namespace tarnwick::evidence {
namespace {

struct MatchCase {
  const char* name;
  const char* required;
  const char* executed;
  bool want;
};

// "npx npm test" fails because the first token differs, while "go test -v ./..." after "cd app &&"
// passes because extra tokens are allowed.
TEST(CommandMatches, TableOfVariations) {
  const MatchCase cases[] = {
      {"chained after cd with extra flag", "go test ./...", "cd app && go test -v ./...", true},
      {"extra arguments after the program", "npm test", "npm test -- --watch=false", true},
      {"different program first", "npm test", "npx npm test", false},
      {"one word exactly", "pytest", "pytest", true},
      {"one word in quotes", "pytest", "\"pytest\"", true},
      {"one word after semicolon", "pytest", "cd x; pytest", true},
      {"one word needs exact segment", "pytest", "pytest -q", false},
      {"every required segment needed", "cd app && make test", "make test", false},
      {"both required segments present", "cd app && make test", "cd app; make test -j4", true},
      {"quotes swapped", "grep \"foo bar\" notes.txt", "grep 'foo bar' notes.txt", true},
      {"comments only requirement", "# build\n   \n# test", "# build\n   \n# test", false},
      {"blank requirement", "   ", "make", false},
      {"tokens are case-sensitive", "make test", "Make test", false},
      {"single ampersand does not split", "go test", "make build & go test", false},
      {"token order free", "go test -run X ./...", "go test ./... -run X -count=1", true},
      {"missing required token", "go test ./pkg", "go test ./...", false},
      {"segments matched in any order", "go vet ./... && go test ./...",
       "go test ./... ; go vet ./...", true},
      {"one executed segment covers two", "go test ./... ; go test ./...", "go test ./...", true},
      {"pipe, or and newline split", "make lint", "make build || make lint | tee out\nls", true},
      {"executed comment not a match", "make lint", "# make lint", false},
      {"blank executed", "make lint", "", false},
      {"unicode white space separates tokens", "go test", "go\u3000test", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(CommandMatches(c.required, c.executed), c.want) << c.name;
  }
}

// Quotes do not protect separators, so the quoted "a | b" is still split. "&&&" splits at the
// first "&&", leaving "& b".
TEST(CommandSegments, SplitsWithoutQuotingAndDropsComments) {
  EXPECT_EQ(commandSegments("echo \"a | b\""), (std::vector<std::string>{"echo \"a", "b\""}));
  EXPECT_EQ(commandSegments(" cd app &&  make  ;\n# note\n|| ; true "),
            (std::vector<std::string>{"cd app", "make", "true"}));
  EXPECT_EQ(commandSegments("a &&& b"), (std::vector<std::string>{"a", "& b"}));
  EXPECT_TRUE(commandSegments("#only\n\n").empty());
}

// Quote characters are simply removed rather than grouping words, so "foo bar" in quotes gives two
// tokens, "it's" becomes "its", and empty quotes leave no token.
TEST(SegmentTokens, RemovesQuoteCharactersAndEmptyTokens) {
  const std::vector<std::string> want{"grep", "foo", "bar", "notes.txt"};
  EXPECT_EQ(segmentTokens("grep \"foo bar\" notes.txt"), want);
  EXPECT_EQ(segmentTokens("grep 'foo bar' notes.txt"), want);
  EXPECT_EQ(segmentTokens("echo '' \"\" it's"), (std::vector<std::string>{"echo", "its"}));
  EXPECT_TRUE(segmentTokens(" \t ").empty());
}

}  // namespace
}  // namespace tarnwick::evidence
