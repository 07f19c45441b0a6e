// The chat launcher's parts in process: its flag listing, the rebuild function and the
// saved-conversation picker's rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "cli/chat_cmd.h"
#include "cli/flags.h"
#include "control/controller.h"
#include "i18n/language.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/env_override.h"
#include "support/recording_sink.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::cli {
namespace {

// The content is a plain string, which provider::ContentString reads back in the rebuild test.
provider::Message chatMsg(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// Usage writes to the stream given to the FlagSet, sorted by flag name. A one-letter flag keeps
// its help on the same line after a tab. Longer names put the help on the next line. Value flags
// show their type after the name.
TEST(ChatFlags, ListingMatchesTheTable) {
  std::ostringstream err;
  FlagSet fs("chat", err);
  chatFlags f;
  defineChatFlags(fs, f);
  fs.Usage();
  EXPECT_EQ(err.str(),
            "Usage of chat:\n"
            "  -c\tshorthand for --continue\n"
            "  -continue\n"
            "    \tresume the most recent saved session\n"
            "  -dangerously-skip-permissions\n"
            "    \tYOLO: auto-approve approval-gated tool calls this session; same runtime mode as Ctrl+Y\n"
            "  -dir string\n"
            "    \tchange to this directory first (project root); config, sandbox and file tools "
            "resolve from here\n"
            "  -max-steps int\n"
            "    \tmax tool-call rounds (0 = use config/default)\n"
            "  -model string\n"
            "    \tprovider name (default: config default_model)\n"
            "  -resume\n"
            "    \tlist saved sessions and pick one to resume\n"
            "  -yolo\n"
            "    \talias for --dangerously-skip-permissions\n");
}

// "-c" and "--continue" set the same field, as do "--yolo" and "--dangerously-skip-permissions".
// Single and double dashes are both accepted.
TEST(ChatFlags, AliasesShareTheirValue) {
  std::ostringstream err;
  FlagSet fs("chat", err);
  chatFlags f;
  defineChatFlags(fs, f);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-c", "--yolo", "--max-steps", "7", "--model", "x/y"}));
  EXPECT_TRUE(f.cont);
  EXPECT_TRUE(f.yolo);
  EXPECT_FALSE(f.resume);
  EXPECT_EQ(f.maxSteps, 7);
  EXPECT_EQ(f.model, "x/y");
}

// A temporary home whose config has one provider, and the working directory moved into
// a project folder for the test's length (the composition root reads both).
class ChatRebuild : public ::testing::Test {
 protected:
  ChatRebuild() {
    // The tool and provider registries are process-wide. Registration runs at most once for all
    // tests, and the empty checks skip it if something else already registered.
    static std::once_flag once;
    std::call_once(once, [] {
      if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
      if (provider::Kinds().empty()) provider::openai::Register();
    });
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    env_.Set("TW_KEY", "sk");
    // Proxy variables are cleared so the environment of the test run cannot steer the provider's
    // client.
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    tmp_.mkdir("project/.git");
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"http://127.0.0.1:9/v1\"\napi_key_env = \"TW_KEY\"\nmodel = \"m\"\n\n"
               "[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n");
    // The working directory is process-wide. It is saved here and restored in the destructor, so
    // these tests cannot run in parallel within one process.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.path("project"));
  }
  // The working directory is restored first. Then every controller kept by keep() is closed, so
  // none outlives its temporary tree.
  ~ChatRebuild() override {
    std::filesystem::current_path(old_);
    for (auto& c : built_) c->Close();
  }
  std::shared_ptr<control::Controller> keep(std::shared_ptr<control::Controller> c) {
    built_.push_back(c);
    return c;
  }

  testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::filesystem::path old_;
  std::vector<std::shared_ptr<control::Controller>> built_;
  std::shared_ptr<testsupport::RecordingSink> sink_ = std::make_shared<testsupport::RecordingSink>();
};

// The builder takes a model name, a history, a session path and an approval mode. System messages
// are filtered out because the builder may add one ahead of the given history.
TEST_F(ChatRebuild, TheGivenApprovalModeHistoryAndPathCarryOver) {
  const std::vector<provider::Message> conversation = {chatMsg("user", "first question"),
                                                       chatMsg("assistant", "first answer")};
  // The saved path lives in this directory, so it is created first.
  tmp_.mkdir("xdg/tarnwick/sessions");  // saved by the turn before the rebuild
  const controllerBuilder rebuild = newControllerBuilder(sink_, 0);
  for (const std::string mode : {"ask", "auto", "yolo"}) {
    const std::string path = tmp_.path("xdg/tarnwick/sessions/" + mode + ".jsonl");
    auto built = rebuild("local", conversation, path, mode);
    ASSERT_TRUE(built) << built.error().message();
    control::Controller& c = *keep(*built);
    EXPECT_EQ(c.ToolApprovalMode(), mode);
    EXPECT_EQ(c.SessionPath(), path) << mode;
    std::vector<std::string> texts;
    for (const provider::Message& m : c.History()) {
      if (m.Role != "system") texts.push_back(m.Role + ":" + provider::ContentString(m.Content));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"user:first question", "assistant:first answer"})) << mode;
  }
}

// An empty path makes the builder start a new .jsonl log inside SessionDir.
TEST_F(ChatRebuild, WithoutAPathANewLogInTheSessionsDirectory) {
  auto built = newControllerBuilder(sink_, 0)("local", {}, "", "ask");
  ASSERT_TRUE(built) << built.error().message();
  control::Controller& c = *keep(*built);
  ASSERT_FALSE(c.SessionDir().empty());
  EXPECT_TRUE(c.SessionPath().starts_with(c.SessionDir() + "/")) << c.SessionPath();
  EXPECT_TRUE(c.SessionPath().ends_with(".jsonl")) << c.SessionPath();
  EXPECT_TRUE(c.History().empty() || c.History().front().Role == "system");
}

// The error names the unknown model, and no controller is built.
TEST_F(ChatRebuild, AnUnknownModelIsReturnedAsAnErrorWithNoController) {
  auto built = newControllerBuilder(sink_, 0)("nosuch", {}, "", "ask");
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message().find("nosuch"), std::string::npos) << built.error().message();
}

// n logs in dir, log i active i hours after a fixed instant; log 5's user turn has no text.
std::vector<std::string> writeSessions(testing::TempTree& tmp, const std::string& dir, int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    std::vector<provider::Message> msgs;
    if (i == 5) {
      msgs.push_back(chatMsg("user", "  \n"));  // a turn without text: no preview
    } else {
      // Log i gets i % 3 + 1 user turns: for example, log 7 gets 2. This is the turn count the
      // picker shows.
      for (int t = 0; t <= i % 3; ++t) msgs.push_back(chatMsg("user", "question " + std::to_string(i)));
    }
    msgs.push_back(chatMsg("assistant", "answer"));
    const std::string path = tmp.path(dir + "/s" + std::to_string(i) + ".jsonl");
    EXPECT_TRUE(agent::SaveMessages(msgs, path));
    // Log i is stamped i hours plus i × 61 seconds after the base. Every stamp differs in the
    // minute as well as the hour. For example, log 2 is 1700000000 + 7200 + 122.
    const time_t when = 1700000000 + i * 3600 + i * 61;
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    // Access and modification times are both set to the stamp. The picker's newest-first order
    // follows it.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    paths.push_back(path);
  }
  return paths;
}

// The result has the same month-day hour:minute form as a picker row's name, in the current TZ.
std::string localShort(time_t when) {
  struct tm tm {};
  ::localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

// POSIX offsets carry the opposite sign, so XYZ-5:45 is UTC+5:45. The 45 minutes catch a picker
// that ignores minute offsets. Twelve logs are listed, but only the ten newest become rows.
TEST(ChatResumePicker, TwelveSessionsGiveTheTenMostRecentInTheirForm) {
  testing::TempTree tmp;
  // An offset with minutes, as a POSIX rule (no zone files needed); put back at the end.
  const char* oldTZ = ::getenv("TZ");
  const std::optional<std::string> savedTZ = oldTZ ? std::optional<std::string>(oldTZ) : std::nullopt;
  ::setenv("TZ", "XYZ-5:45", 1);
  ::tzset();
  writeSessions(tmp, "s", 12);
  auto list = agent::ListSessions(tmp.path("s"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 12u);
  const std::vector<menuItem> items = sessionMenuItems(*list);
  ASSERT_EQ(items.size(), 10u);
  // Most recent first: s11 down to s2.
  for (int row = 0; row < 10; ++row) {
    const int i = 11 - row;
    EXPECT_EQ(items[row].name, localShort(1700000000 + i * 3600 + i * 61)) << row;
    // Log 5 has only a blank user turn, so its row gives the placeholder. Log 7, for example,
    // gives "2 turns · question 7".
    const std::string want = i == 5 ? "(no user message yet)"
                                    : std::to_string(i % 3 + 1) + " turns · question " + std::to_string(i);
    EXPECT_EQ(items[row].desc, want) << row;
  }
  // The earlier TZ is restored, or unset if there was none, and tzset is called again so later
  // tests see it.
  if (savedTZ) {
    ::setenv("TZ", savedTZ->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Both cases return status 1, an empty path and a one-line reason. No sessions gives the "nothing
// to resume" message. One session with no terminal gives the TTY message.
TEST(ChatResumePicker, WithoutATerminalOrSessionsItSaysWhyAndGivesOne) {
  // The expected texts come from the English table, so the language is fixed to English first.
  i18n::setLanguage("en");
  testing::TempTree tmp;
  struct Case {
    int sessions;
    std::string want;
  };
  const Case cases[] = {
      {0, std::string(i18n::English().NoSessionToResume) + "\n"},
      {1, std::string(i18n::English().ResumeRequiresTTY) + "\n"},
  };
  for (const Case& c : cases) {
    const std::string dir = "d" + std::to_string(c.sessions);
    tmp.mkdir(dir);
    writeSessions(tmp, dir, c.sessions);
    std::ostringstream err;
    auto [path, status] = pickSessionToResume(tmp.path(dir), false, err, -1, -1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(path, "");
    EXPECT_EQ(err.str(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::cli
