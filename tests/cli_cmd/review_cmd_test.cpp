// `tarnwick review` in real git repositories against the scripted server: the built program
// with a temporary home and project, the usual provider in the user's config.toml.
#include "cli/review_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli_cmd/binary.h"
#include "cli_cmd/shell_line.h"
#include "permission/gate.h"
#include "skill/skill.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"
#include "support/tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;

// Reads the built-in review skill through a store whose home is an empty folder, so no user skill
// can take its name. Returns an empty string when the store has no such skill.
std::string builtinReviewBody(const std::string& emptyHome) {
  skill::StoreOptions so;
  so.HomeDir = emptyHome;
  auto s = skill::New(so)->Read("review");
  return s ? s->Body : "";
}

// A project skill with the same name that runs as a subagent with two tools. Its body after the
// front matter is the system message the trusted cases expect.
constexpr const char* kProjectSkill =
    "---\nname: review\ndescription: the project's own review\nrunas: subagent\n"
    "allowed-tools: bash, read_file\n---\nPROJECT REVIEW INSTRUCTIONS\n";

class Review : public ::testing::Test {
 protected:
  // The user's config points the only provider at the scripted server, sets temperature 0.25 so
  // requests can be checked for it, and turns codegraph off.
  void SetUp() override {
    runner_.SetEnv("TEST_KEY", "k");
    runner_.Tree().write("home/.config/tarnwick/config.toml",
                         "default_model = \"local\"\n[agent]\ntemperature = 0.25\n\n"
                         "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
                             server_.BaseURL() +
                             "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n"
                             "context_window = 64000\n\n[codegraph]\nenabled = false\n");
  }

  // git in the project, as a fixed author.
  std::string git(const std::string& args) {
    // Runs git in the project with a fixed identity and commit signing off, so commits work on any
    // machine. Stderr is merged into the returned text.
    return commandOutput("git -C " + shQuote(runner_.Project()) +
                         " -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " +
                         args + " 2>&1");
  }

  // A repository with one commit of a.txt.
  void repo(const std::string& content = "one\n") {
    git("init -q -b main");
    runner_.Tree().write("project/a.txt", content);
    git("add a.txt");
    git("commit -q -m first");
  }

  std::string head() { return std::string(base::TrimSpace(git("rev-parse HEAD"))); }

  // Parses the body of the i-th request the server received, or returns a null document when fewer
  // requests arrived, so lookups in it find nothing instead of throwing.
  nlohmann::json request(size_t i) {
    auto reqs = server_.Requests();
    if (i >= reqs.size()) return nlohmann::json();
    return nlohmann::json::parse(reqs[i].body);
  }

  // The content of the last message of role in request req.
  std::string message(size_t req, const std::string& role) {
    std::string out;
    const nlohmann::json doc = request(req);
    // A later message with the same role overwrites an earlier one, so the last one wins; the
    // result is empty when no message has that role.
    for (const auto& m : doc["messages"]) {
      if (m["role"] == role) out = m["content"].get<std::string>();
    }
    return out;
  }

  void answer(const std::string& text) { server_.Enqueue(ChatTurn().Text(text).Response()); }

  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
};

TEST_F(Review, ACleanTreeHasNothingToReviewEvenWithABrokenConfiguration) {
  repo();
  // The project config cannot be parsed, yet the run is expected to succeed, so the empty diff is
  // found before any configuration is loaded.
  runner_.Tree().write("project/tarnwick.toml", "default_model = [unclosed\n");
  auto r = runner_.Run({"review"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No changes to review.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Review, OutsideARepositoryIsOneErrorLineNamingTheExitStatus) {
  auto r = runner_.Run({"review"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The line ends with git's exit status, whose number is not fixed here.
  EXPECT_TRUE(r.err.starts_with("error: git diff: exit status ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Review, AnEditIsReviewedByTheBuiltInSkillAndTheAnswerPrintedAsIs) {
  repo();
  runner_.Tree().write("project/a.txt", "one\ntwo\n");
  // The expected diff is git's own diff of the working tree against HEAD. The user message must
  // hold it exactly, fenced as diff.
  const std::string diff = git("diff HEAD");
  const std::string reply = "Looks fine.\n\n- nit: trailing **space**";
  answer(reply);
  auto r = runner_.Run({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, reply);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(message(0, "system"), builtinReviewBody(runner_.Tree().path("nohome")));
  EXPECT_EQ(message(0, "user"),
            "Review the following changes. The diff is:\n\n```diff\n" + diff + "\n```");
  // buildReviewTask with no instructions must give the same text the program sent.
  EXPECT_EQ(message(0, "user"), buildReviewTask(diff, ""));
  auto req = request(0);
  EXPECT_DOUBLE_EQ(req["temperature"].get<double>(), 0.25) << req.dump();
  std::vector<std::string> tools;
  // Sorting the tool names makes the check independent of the order in which they are offered.
  for (const auto& t : req["tools"]) tools.push_back(t["function"]["name"]);
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"bash", "glob", "grep", "ls", "read_file"}));
  // A review writes no session log.
  EXPECT_FALSE(testing::TempTree::exists(runner_.ConfigDir() + "/sessions")) << "no log";
}

TEST_F(Review, InstructionsComeBeforeTheDiffsLeadIn) {
  repo();
  runner_.Tree().write("project/a.txt", "changed\n");
  answer("ok");
  auto r = runner_.Run({"review", "--instructions", "Focus on naming."});
  ASSERT_EQ(r.status, 0) << r.err;
  // The instructions sit inside the lead-in sentence, between its two halves and ahead of the
  // fence.
  EXPECT_TRUE(message(0, "user").starts_with(
      "Review the following changes. Focus on naming. The diff is:\n\n```diff\ndiff --git"))
      << message(0, "user");
}

TEST_F(Review, ACommitIsReviewedAloneAndWinsOverABase) {
  repo();
  const std::string first = head();
  runner_.Tree().write("project/a.txt", "two\n");
  git("commit -q -am second");
  const std::string second = head();
  runner_.Tree().write("project/b.txt", "bee\n");
  git("add b.txt");
  git("commit -q -m third");
  // hasA means the a.txt edit from the second commit is in the diff, and hasB means the b.txt
  // added by the third commit is.
  struct Case {
    std::vector<std::string> args;
    bool hasA, hasB;
  };
  // --commit shows that commit alone even when --base is given. --base shows everything after the
  // named commit, so from first both changes appear and from second only b.txt.
  const Case cases[] = {
      {{"review", "--commit", second}, true, false},
      {{"review", "--commit", second, "--base", first}, true, false},
      {{"review", "--base", first}, true, true},
      {{"review", "--base", second}, false, true},
  };
  // Each case enqueues its own answer, so request i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    answer("ok");
    auto r = runner_.Run(cases[i].args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string user = message(i, "user");
    EXPECT_EQ(user.find("-one\n+two") != std::string::npos, cases[i].hasA) << i << "\n" << user;
    EXPECT_EQ(user.find("+bee") != std::string::npos, cases[i].hasB) << i << "\n" << user;
  }
}

TEST_F(Review, AStagedOnlyChangeIsFoundThroughTheIndex) {
  repo();
  runner_.Tree().write("project/a.txt", "staged\n");
  git("add a.txt");
  // The staged content differs from HEAD while the working tree matches HEAD, so a working-tree
  // diff is empty and only the index holds the change.
  runner_.Tree().write("project/a.txt", "one\n");  // the working tree back as committed
  ASSERT_EQ(git("diff HEAD"), "");
  answer("ok");
  auto r = runner_.Run({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(message(0, "user").find("-one\n+staged"), std::string::npos) << message(0, "user");
}

TEST_F(Review, ALongDiffIsCutOnACharacterBoundaryWithTheNote) {
  const std::string note = "\n```\n\n(diff truncated at 16000 chars — focus on the changes shown)";
  const std::string lead = "Review the following changes. The diff is:\n\n```diff\n";
  // The first commit is empty, so every line of the new body shows up as an added line.
  repo("");
  // Lines of two-byte characters, shifted by zero to three bytes: at least one of the diffs
  // has a character across byte 16,000.
  int splitCharacters = 0;
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::string body(shift, 'x');
    while (body.size() < 20000) body += "ééééééééééééééééééé\n";
    runner_.Tree().write("project/a.txt", body);
    const std::string diff = git("diff HEAD");
    ASSERT_GT(diff.size(), 20000u);
    // A byte whose top two bits are 10 is a UTF-8 continuation byte. Cutting at 16,000 would then
    // split a character, so the kept text stops one byte earlier, at 15,999.
    const bool split = (static_cast<unsigned char>(diff[16000]) & 0xC0) == 0x80;
    splitCharacters += split;
    answer("ok");
    auto r = runner_.Run({"review"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string user = message(shift, "user");
    ASSERT_TRUE(user.starts_with(lead) && user.ends_with(note)) << user.substr(0, 200);
    // The kept part is the text between the lead-in and the truncation note.
    const std::string kept = user.substr(lead.size(), user.size() - lead.size() - note.size());
    EXPECT_EQ(kept, diff.substr(0, split ? 15999 : 16000));
    EXPECT_TRUE(base::ValidUTF8(user));
    EXPECT_EQ(user.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
  }
  // Checks the setup itself: if no shift put a character across the cut, the 15,999 branch would
  // never be exercised.
  EXPECT_GE(splitCharacters, 1);
}

TEST_F(Review, ModelAndKeyErrors) {
  repo();
  runner_.Tree().write("project/a.txt", "changed\n");
  auto r = runner_.Run({"review", "--model", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown model \"nope\" — check your config\n");
  // Without the key's variable, the error must name the variable on a single line.
  runner_.UnsetEnv("TEST_KEY");
  r = runner_.Run({"review"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("TEST_KEY"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Review, ToolCallsPassThePermissionPolicyWithNobodyToAsk) {
  repo();
  runner_.Tree().write("project/a.txt", "changed\n");
  // The first bash call would change the project and needs approval. With nobody to approve it,
  // the tool result carries the no-approver reason and x is never created.
  server_.Enqueue(ChatTurn().ToolCall("c1", "bash", R"({"command":"touch x"})").Response());
  // The second call only reads, so it passes the policy, and its output, the subject of the only
  // commit, reaches the model.
  server_.Enqueue(
      ChatTurn().ToolCall("c2", "bash", R"({"command":"git log -1 --format=%s"})").Response());
  answer("reviewed");
  auto r = runner_.Run({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reviewed");
  // Three requests: the task, then one after each tool result.
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_NE(message(1, "tool").find(permission::kNoApproverReason), std::string::npos)
      << message(1, "tool");
  EXPECT_FALSE(testing::TempTree::exists(runner_.Project() + "/x"));
  EXPECT_NE(message(2, "tool").find("first"), std::string::npos) << request(2).dump();
}

TEST_F(Review, AnUntrustedProjectsOwnReviewSkillIsNotRun) {
  repo();
  // write returns the skill file's path, which the warning names.
  const std::string skill =
      runner_.Tree().write("project/.tarnwick/skills/review/SKILL.md", kProjectSkill);
  runner_.Tree().write("project/a.txt", "changed\n");
  answer("ok");
  auto r = runner_.Run({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(message(0, "system"), builtinReviewBody(runner_.Tree().path("nohome")));
  EXPECT_NE(r.err.find("warning: not running the project's review skill " + skill +
                       " (project not trusted); using the built-in review skill\n"),
            std::string::npos)
      << r.err;

  // Marking the project trusted in the user's trust file makes the same run use the project
  // skill's body, with the front matter removed and the trailing newline dropped.
  runner_.Tree().write("home/.tarnwick/trust.json",
                       "{\"projects\": {\"" + runner_.Project() + "\": true}}");
  answer("ok");
  r = runner_.Run({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(message(1, "system"), "PROJECT REVIEW INSTRUCTIONS");
  EXPECT_EQ(r.err.find("not running"), std::string::npos) << r.err;
}

TEST_F(Review, AtATerminalTheUserDecidesAboutTheProjectsSkill) {
  repo();
  const std::string skill =
      runner_.Tree().write("project/.tarnwick/skills/review/SKILL.md", kProjectSkill);
  runner_.Tree().write("project/a.txt", "changed\n");
  // A real terminal of 200 by 40 cells, so the program finds a terminal and asks the user instead
  // of printing the warning.
  testsupport::Tmux tmux(runner_.Tree().root(), 200, 40);
  const std::string prompt =
      "run the project's review skill " + skill + " (tools: bash, read_file)? [y/N]: ";
  struct Case {
    std::vector<std::string> keys;
    std::string system;
  };
  // y and then Enter runs the project skill, while a bare Enter takes the default No and falls
  // back to the built-in skill.
  const Case cases[] = {
      {{"y", "Enter"}, "PROJECT REVIEW INSTRUCTIONS"},
      {{"Enter"}, builtinReviewBody(runner_.Tree().path("nohome"))},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The answer's suffix tells the cases apart on the screen.
    answer("done-" + std::to_string(i));
    // Clearing the screen and waiting until neither the last run's EXIT=0 nor its prompt is
    // visible keeps the waits below from matching the previous case's output.
    tmux.type("clear");
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitFor([](const std::string& screen) {
      return screen.find("EXIT=0") == std::string::npos &&
             screen.find("[y/N]") == std::string::npos;
    })) << tmux.capture();
    // echo EXIT=$? puts the program's exit status on the screen once it ends, and waitForText
    // looks for it there.
    tmux.type(shellLine(runner_, runner_.Project(), "review") + "; echo \"EXIT=$?\"");
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitForText("[y/N]:")) << tmux.capture();
    EXPECT_NE(tmux.capture().find(prompt.substr(0, 40)), std::string::npos) << tmux.capture();
    tmux.keys(cases[i].keys);
    ASSERT_TRUE(tmux.waitForText("EXIT=0")) << tmux.capture();
    EXPECT_NE(tmux.capture().find("done-" + std::to_string(i)), std::string::npos);
    EXPECT_EQ(message(i, "system"), cases[i].system) << i;
  }
}

}  // namespace
}  // namespace tarnwick::cli
