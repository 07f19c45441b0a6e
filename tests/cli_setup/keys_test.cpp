/*
 * Tests the key-setup helpers: asking for one line with a default, rewriting a key file so that
 * named variables are replaced, finding providers whose API key variable is unset, and prompting
 * for those keys. Prompts read from a LineReader over an in-memory file and write to a pipe, which
 * Pipes reads back afterwards. The fixture turns colour off, sets English, and points HOME and
 * XDG_CONFIG_HOME into a temporary tree, so that text and paths compare exactly.
 */
#include "cli/keys.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "cli/render/style.h"
#include "config/config.h"
#include "i18n/language.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

// A line reader over given bytes and what the prompts wrote.
class Pipes {
 public:
  // Builds the output pipe and stores all of the input in an in-memory file. The LineReader over
  // that file is made only after the file is rewound to offset 0.
  explicit Pipes(std::string input) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // The input is a file in memory, so that no size of it can block the writer.
    inFd_ = ::memfd_create("input", MFD_CLOEXEC);
    EXPECT_EQ(::write(inFd_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(inFd_, 0, SEEK_SET);
    outRead_ = out[0];
    outWrite_ = out[1];
    reader_ = std::make_unique<LineReader>(inFd_);
  }
  ~Pipes() {
    for (int fd : {inFd_, outRead_, outWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LineReader& in() { return *reader_; }
  int out() const { return outWrite_; }
  // Closing the write end first lets read() reach end of file instead of blocking, so call this
  // once, after the prompts finish.
  std::string written() {
    ::close(outWrite_);
    outWrite_ = -1;
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(outRead_, buf, sizeof buf)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  int inFd_ = -1, outRead_ = -1, outWrite_ = -1;
  std::unique_ptr<LineReader> reader_;
};

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  // Declared before env_ because members are built in declaration order, and env_'s values come
  // from tree_.path.
  testing::TempTree tree_;
  testsupport::EnvOverride env_{{"HOME", tree_.path("home")},
                                {"XDG_CONFIG_HOME", tree_.path("home/.config")}};
};

// A bare Enter gives the default, and "  yes " comes back as "yes". Input with no line at all
// gives the default, and a trailing \r is dropped. A 70 KiB line gives the default "d" rather than
// the typed text. The prompt shows brackets only when the default is not empty.
TEST_F(KeysTest, AskPromptsAndDefaults) {
  struct Case {
    std::string input, prompt, def, want, shown;
  };
  const Case cases[] = {
      {"\n", "Sure?", "y/N", "y/N", "Sure? [y/N]: "},
      {"  yes \n", "Sure?", "y/N", "yes", "Sure? [y/N]: "},
      {"", "Name", "", "", "Name: "},
      {"", "Env", "CUSTOM_API_KEY", "CUSTOM_API_KEY", "Env [CUSTOM_API_KEY]: "},
      {"abc\r\n", "Model", "", "abc", "Model: "},
      {std::string(70 * 1024, 'x') + "\n", "Long", "d", "d", "Long [d]: "},
  };
  for (const Case& c : cases) {
    Pipes p(c.input);
    EXPECT_EQ(ask(p.in(), p.out(), c.prompt, c.def), c.want) << c.prompt;
    EXPECT_EQ(p.written(), c.shown);
  }
}

// Every line that sets CUSTOM_API_KEY is dropped, with or without "export" and with or without
// spaces around "=". Other lines keep their order, the new assignment goes last, and a missing
// final newline is added first. appendEnv also sets the variable in this process.
TEST_F(KeysTest, AppendEnvKeepsOtherLinesAndReplacesTheNamedOnes) {
  struct Case {
    std::string old, want;
  };
  const Case cases[] = {
      {"# keys\nexport CUSTOM_API_KEY=old\nOTHER=1\n", "# keys\nOTHER=1\nCUSTOM_API_KEY=new\n"},
      {"OTHER=1", "OTHER=1\nCUSTOM_API_KEY=new\n"},
      {"  CUSTOM_API_KEY = old  \nOTHER=1\n", "OTHER=1\nCUSTOM_API_KEY=new\n"},
      {"", "CUSTOM_API_KEY=new\n"},
  };
  for (const Case& c : cases) {
    const std::string path = tree_.write("keys.env", c.old);
    ASSERT_TRUE(appendEnv(path, {"CUSTOM_API_KEY=new"}));
    EXPECT_EQ(testing::TempTree::read(path), c.want) << c.old;
    EXPECT_EQ(base::env::Get("CUSTOM_API_KEY"), "new");
  }
  base::env::Unset("CUSTOM_API_KEY");
}

TEST_F(KeysTest, AppendEnvMakesTheFilePrivateWithNoTemporaryLeft) {
  const std::string path = tree_.write("d/keys.env", "A=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(appendEnv(path, {"B_KEY=2"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tree_.path("d"))) {
    (void)e;
    ++files;
  }
  // One entry means nothing but keys.env is left in d.
  EXPECT_EQ(files, 1u);
  // A new file in a folder that does not exist yet.
  const std::string fresh = tree_.path("new/dir/credentials");
  ASSERT_TRUE(appendEnv(fresh, {"B_KEY=3"}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  base::env::Unset("B_KEY");
}

TEST_F(KeysTest, AppendEnvOnAnUnreadablePathWritesNothing) {
  std::filesystem::create_directories(tree_.path("adir"));
  // A directory in place of the file is refused with an error naming it "not a regular file", and
  // nothing is created inside it.
  auto st = appendEnv(tree_.path("adir"), {"C_KEY=1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a regular file"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tree_.path("adir")));
}

// When the credentials path is a symbolic link, appendEnv writes to its target, leaves the link in
// place, and makes the target 0600. The target's old line stays first.
TEST_F(KeysTest, ACredentialsLinkIsWrittenThroughAndStays) {
  const std::string target = tree_.write("elsewhere/keys", "OLD=1\n");
  const std::string creds = tree_.path("home/.config/tarnwick/credentials");
  std::filesystem::create_directories(tree_.path("home/.config/tarnwick"));
  std::filesystem::create_symlink(target, creds);
  ASSERT_TRUE(appendEnv(creds, {"D_KEY=v"}));
  EXPECT_TRUE(std::filesystem::is_symlink(creds));
  EXPECT_EQ(testing::TempTree::read(target), "OLD=1\nD_KEY=v\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  base::env::Unset("D_KEY");
}

TEST_F(KeysTest, AWorkingDirectoryEnvLinkIsRefused) {
  // With HOME and XDG_CONFIG_HOME unset, defaultEnvTarget resolves to ./.env in the working
  // directory, which here is a link to another file.
  testsupport::EnvOverride none{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  const std::string target = tree_.write("victim", "KEEP=1\n");
  const std::string dir = tree_.path("proj");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(target, dir + "/.env");
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto st = appendEnv(defaultEnvTarget(), {"E_KEY=1"});
  // The working directory is restored before any assertion, since a failed ASSERT returns at once
  // and would leave the process inside proj.
  std::filesystem::current_path(back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "./.env is a symbolic link; not writing API keys through it");
  EXPECT_EQ(testing::TempTree::read(target), "KEEP=1\n");
}

// Only the name and the key variable vary between entries.
config::ProviderEntry entry(std::string name, std::string env) {
  config::ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = "http://127.0.0.1:1/v1";
  e.Model = "m";
  e.APIKeyEnv = std::move(env);
  return e;
}

// With AutoPlan "OFF", "two" comes from the default model and "one" from the planner. "one-b"
// shares K_ONE and is not listed again, "set" already has its key, and "cls" is left out. "off"
// matches without regard to case or surrounding spaces, while "" and "on" add the classifier's
// provider last.
TEST_F(KeysTest, MissingKeysFollowTheReferencesEachVariableOnce) {
  testsupport::EnvOverride keys{{"K_ONE", std::nullopt}, {"K_TWO", std::nullopt},
                                {"K_SET", "x"}, {"K_CLS", std::nullopt}};
  config::Config cfg = config::Default();
  cfg.Providers = {entry("one", "K_ONE"), entry("one-b", "K_ONE"), entry("two", "K_TWO"),
                   entry("set", "K_SET"), entry("cls", "K_CLS")};
  cfg.DefaultModel = "two";
  cfg.Agent.PlannerModel = "one";
  cfg.Agent.SubagentModel = "one-b";
  cfg.Agent.AutoPlanClassifier = "cls";
  cfg.Agent.SubagentModels = {{"z", "set"}, {"a", "one"}};
  struct Case {
    std::string autoPlan;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"OFF", {"two", "one"}},
                                         {" off ", {"two", "one"}},
                                         {"", {"two", "one", "cls"}},
                                         {"on", {"two", "one", "cls"}}}) {
    cfg.Agent.AutoPlan = c.autoPlan;
    std::vector<std::string> got;
    for (const auto& e : providersWithMissingKeys(&cfg)) got.push_back(e.Name);
    EXPECT_EQ(got, c.want) << c.autoPlan;
  }
  EXPECT_TRUE(providersWithMissingKeys(nullptr).empty());
}

// K_NEW is asked once although two entries use it, and its typed value is returned. K_OLD is
// already set, so the prompt only offers to re-enter it; Enter keeps the shell's value, which is
// reported as saved to the key file but never printed. The entry with no variable is not asked.
TEST_F(KeysTest, ConfigureKeysAsksEachVariableOnceAndSaysWhenItKeepsAValue) {
  testsupport::EnvOverride keys{{"K_NEW", std::nullopt}, {"K_OLD", "from-shell"}};
  Pipes p("typed\n\n");
  const std::string keyFile = tree_.path("home/.config/tarnwick/credentials");
  auto lines = configureKeys({entry("a", "K_NEW"), entry("b", "K_NEW"), entry("c", "K_OLD"),
                              entry("d", "")},
                             p.in(), p.out(), keyFile);
  EXPECT_EQ(lines, (std::vector<std::string>{"K_NEW=typed", "K_OLD=from-shell"}));
  const std::string out = p.written();
  EXPECT_EQ(out,
            "\nEnter API keys (Enter to skip and set later):\n"
            "  K_NEW: "
            "  Re-enter K_OLD? [y/N]: "
            "  ✓ saving existing value of K_OLD to ~/.config/tarnwick/credentials\n");
  EXPECT_EQ(out.find("from-shell"), std::string::npos);
}

TEST_F(KeysTest, PromptMissingKeysIsSilentWhenEveryKeyIsSet) {
  testsupport::EnvOverride keys{{"K_SET", "x"}};
  config::Config cfg = config::Default();
  cfg.Providers = {entry("set", "K_SET")};
  cfg.DefaultModel = "set";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(promptMissingKeys(cfg), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tarnwick::cli
