// Remembered permission rules: the target file, covering and pruning, the refusal over a
// file that does not decode, and the log lines.
#include "boot/remember.h"

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "config/load.h"
#include "support/log_capture.h"

namespace tarnwick::boot {
namespace {

class RememberTest : public testutil::BootTest {
 protected:
  // Reads the allow list back through the editing loader, so the checks see what was really
  // written to the file.
  std::vector<std::string> AllowIn(const std::string& path) {
    return config::LoadForEdit(path).Permissions.Allow;
  }
};

TEST_F(RememberTest, CoveredAndPrunedRules) {
  std::vector<std::string> list = {"Bash(git status)", " ", "Bash", "read_file"};
  // A bare name covers every rule of that name with an argument, and the result is the covering
  // entry. The blank entry " " is skipped.
  EXPECT_EQ(coveredPermissionRule(list, "Bash(npm run build:*)"), "Bash");
  EXPECT_EQ(coveredPermissionRule({" Bash "}, "Bash(ls)"), "Bash") << "trimmed";
  // A rule with an argument never covers the bare name; an empty result means not covered.
  EXPECT_EQ(coveredPermissionRule({"Bash(ls)"}, "Bash"), "");
  // Pruning for bare Bash drops each Bash(...) entry and each empty or whitespace-only entry.
  // Other rules are kept in their order.
  EXPECT_EQ(
      pruneCoveredPermissionRules({"Bash(ls)", "", "read_file", "Bash(git status)", "  "}, "Bash"),
      (std::vector<std::string>{"read_file"}));
  EXPECT_EQ(pruneCoveredPermissionRules({"b", "", "a"}, "Bash"),
            (std::vector<std::string>{"b", "a"}));
}

TEST_F(RememberTest, SavesToTheProjectFileAndReportsIt) {
  // The rule is trimmed before it is saved and reported. With no covering rule, CoveredBy stays
  // empty.
  control::RememberResult r = rememberPermissionRule(project_, " Bash(npm run build:*) ");
  std::string path = project_ + "/tarnwick.toml";
  EXPECT_EQ(r.Rule, "Bash(npm run build:*)");
  EXPECT_EQ(r.Path, path);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(AllowIn(path), (std::vector<std::string>{"Bash(npm run build:*)"}));
}

TEST_F(RememberTest, ABareNameIsCoveredOrPrunesInOneWrite) {
  std::string path = tmp_.write("project/tarnwick.toml",
                                "[permissions]\nallow = [\"Bash(ls)\", \"\", \"read_file\", "
                                "\"Bash(git status)\"]\n");
  // Saving bare Bash removes the Bash(...) entries and the empty string it covers, then appends
  // Bash at the end, all in one write.
  control::RememberResult r = rememberPermissionRule(project_, "Bash");
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(AllowIn(path), (std::vector<std::string>{"read_file", "Bash"}));

  // The file snapshot lets the covered case show that nothing was written.
  std::string before = tarnwick::testing::TempTree::read(path);
  r = rememberPermissionRule(project_, "Bash(npm test)");
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.CoveredBy, "Bash");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(tarnwick::testing::TempTree::read(path), before) << "nothing written";
}

TEST_F(RememberTest, UndecodableFileIsNeverOverwritten) {
  // The unclosed table header and array keep this file from decoding.
  std::string path = tmp_.write("project/tarnwick.toml", "[permissions\nallow = [\n");
  std::string before = tarnwick::testing::TempTree::read(path);
  testsupport::LogCapture logs;
  control::RememberResult r = rememberPermissionRule(project_, "Bash(ls)");
  EXPECT_FALSE(r.Saved);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(
      r.Err.message().starts_with("save: " + path + " did not decode; not overwriting it: "))
      << r.Err.message();
  EXPECT_EQ(tarnwick::testing::TempTree::read(path), before);
  // The warning must carry, in its err field, the same text the result returns.
  bool logged = false;
  for (const auto& rec : logs.Records()) {
    if (rec.message == "save config after permission rule") {
      logged = true;
      EXPECT_EQ(rec.level, base::log::Level::kWarn);
      EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "err"), r.Err.message());
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(RememberTest, InvalidRuleIsLoggedAndNotWritten) {
  testsupport::LogCapture logs;
  // A whitespace-only rule is refused before any file is created. The log record keeps the rule
  // exactly as given, untrimmed.
  control::RememberResult r = rememberPermissionRule(project_, "   ");
  EXPECT_FALSE(r.Saved);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(project_ + "/tarnwick.toml"));
  ASSERT_FALSE(logs.Records().empty());
  EXPECT_EQ(logs.Records().back().message, "persist permission rule");
  EXPECT_EQ(testsupport::LogCapture::FieldOf(logs.Records().back(), "rule"), "   ");
}

TEST_F(RememberTest, TargetWithoutARoot) {
  std::string wd = tmp_.mkdir("wd");
  InDir(wd, [&] {
    // With a blank or empty root and no user config file, the target is tarnwick.toml relative to
    // the working directory.
    EXPECT_EQ(rememberPermissionConfigPath("  "), "tarnwick.toml");
    control::RememberResult r = rememberPermissionRule("", "Bash(ls)");
    EXPECT_TRUE(r.Saved) << r.Err.message();
    EXPECT_EQ(r.Path, "tarnwick.toml");
  });
  EXPECT_EQ(AllowIn(wd + "/tarnwick.toml"), (std::vector<std::string>{"Bash(ls)"}));
  // With a user configuration file and no project file, that file receives the rule.
  tmp_.write("xdg/tarnwick/config.toml", "default_model = \"zelk\"\n");
  // wd2 has no project file, so the user config file written above is chosen.
  std::string other = tmp_.mkdir("wd2");
  InDir(other, [&] { EXPECT_EQ(rememberPermissionConfigPath(""), UserDir() + "/config.toml"); });
  // A given root yields <root>/tarnwick.toml directly.
  EXPECT_EQ(rememberPermissionConfigPath("/some/root"), "/some/root/tarnwick.toml");
}

}  // namespace
}  // namespace tarnwick::boot
