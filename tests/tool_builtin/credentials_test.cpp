// The program's credentials file never reaches the model through a file tool, whatever
// the path's spelling; every other file reads as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/env_override.h"
#include "support/temp_tree.h"
#include "tool/builtin/search.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::Outcome;

constexpr std::string_view kRefusal = "the credentials file is not readable by tools";
constexpr std::string_view kSecret = "sk-live-7f3a9c";
const std::string kCredentials = "export KORVATH_API_KEY=" + std::string(kSecret) + "\n";

// A user directory under XDG_CONFIG_HOME with the credentials file, and a project beside
// it whose files lead to that file in every way a path can.
class CredentialsFile : public ::testing::Test {
 protected:
  CredentialsFile()
      : env_({{"HOME", tree_.path("home")}, {"XDG_CONFIG_HOME", tree_.path("xdg")}}) {
    creds_ = tree_.write("xdg/tarnwick/credentials", kCredentials);
    tree_.write("xdg/tarnwick/notes.txt", "notes sk-live-other\n");
    project_ = tree_.mkdir("proj");
    tree_.write("proj/main.go", "package main // sk-live-project\n");
    EXPECT_EQ(::symlink(creds_.c_str(), tree_.path("proj/keys.txt").c_str()), 0);
    EXPECT_EQ(::symlink("../xdg/tarnwick", tree_.path("proj/conf").c_str()), 0);
    EXPECT_EQ(::link(creds_.c_str(), tree_.path("proj/hard.ipynb").c_str()), 0);
    EXPECT_EQ(::symlink(creds_.c_str(), tree_.path("proj/nb.ipynb").c_str()), 0);
  }

  // Every spelling of the credentials file, as a tool running in the project gets it.
  std::vector<std::string> spellings() const {
    return {creds_,
            "../xdg/tarnwick/credentials",
            tree_.path("xdg/tarnwick/../tarnwick/./credentials"),
            tree_.path("xdg//tarnwick///credentials"),
            "/proc/self/root" + creds_,
            "keys.txt",
            "conf/credentials",
            tree_.path("proj/../xdg/tarnwick/credentials"),
            "hard.ipynb",
            "nb.ipynb"};
  }

  TempTree tree_;
  testsupport::EnvOverride env_;
  std::string creds_;
  std::string project_;
};

struct ToolCase {
  const char* name;
  std::function<Outcome(const std::string& project, const std::string& path)> call;
};

const std::vector<ToolCase>& toolCases() {
  static const std::vector<ToolCase> cases = {
      {"read_file", [](const std::string& p, const std::string& f) {
         return Call(*NewReadFile(p), {{"path", f}});
       }},
      {"grep builtin", [](const std::string& p, const std::string& f) {
         return Call(*NewGrep(p, ""), {{"pattern", "sk-"}, {"path", f}});
       }},
      {"grep ripgrep", [](const std::string& p, const std::string& f) {
         return Call(*NewGrep(p, "rg"), {{"pattern", "sk-"}, {"path", f}});
       }},
      {"edit_file", [](const std::string& p, const std::string& f) {
         return Call(*NewEditFile({}, p),
                     {{"path", f}, {"old_string", std::string(kSecret)}, {"new_string", "x"}});
       }},
      {"multi_edit", [](const std::string& p, const std::string& f) {
         return Call(*NewMultiEdit({}, p),
                     {{"path", f},
                      {"edits", {{{"old_string", "KORVATH"}, {"new_string", "OTHER"}}}}});
       }},
      {"write_file", [](const std::string& p, const std::string& f) {
         return Call(*NewWriteFile({}, p), {{"path", f}, {"content", "export X=1\n"}});
       }},
      {"delete_range", [](const std::string& p, const std::string& f) {
         return Call(*NewDeleteRange({}, p),
                     {{"path", f}, {"start_anchor", "export"}, {"end_anchor", "KEY"}});
       }},
      {"notebook_edit", [](const std::string& p, const std::string& f) {
         return Call(*NewNotebookEdit({}, p), {{"path", f}, {"cell_number", 0}, {"new_source", "x"}});
       }},
  };
  return cases;
}

TEST_F(CredentialsFile, EveryToolRefusesItInEverySpelling) {
  for (const ToolCase& tc : toolCases()) {
    for (const std::string& path : spellings()) {
      SCOPED_TRACE(std::string(tc.name) + " " + path);
      Outcome o = tc.call(project_, path);
      EXPECT_FALSE(o.ok());
      EXPECT_NE(o.err.find(kRefusal), std::string::npos) << o.err;
      EXPECT_EQ(o.out.find(kSecret), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(kSecret), std::string::npos) << o.err;
      EXPECT_EQ(TempTree::read(creds_), kCredentials);
    }
  }
  // The refusal is the whole message where a tool reads the file itself.
  EXPECT_EQ(Call(*NewReadFile(project_), {{"path", "keys.txt"}}).err, kRefusal);
  EXPECT_EQ(Call(*NewGrep(project_, ""), {{"pattern", "x"}, {"path", creds_}}).err, kRefusal);
}

TEST_F(CredentialsFile, ASearchOfATreeHoldingItPassesItOver) {
  for (std::string rg : {"", "rg"}) {
    SCOPED_TRACE(rg.empty() ? "builtin" : "ripgrep");
    // The user directory itself, and the project with its hard link (a link ripgrep does
    // not follow, the built-in walk does: both must pass over it).
    Outcome dir = Call(*NewGrep(project_, rg), {{"pattern", "sk-live"}, {"path", tree_.path("xdg")}});
    ASSERT_TRUE(dir.ok()) << dir.err;
    EXPECT_EQ(dir.out, tree_.path("xdg/tarnwick/notes.txt") + ":1:notes sk-live-other");
    Outcome proj = Call(*NewGrep(project_, rg), {{"pattern", "sk-live"}, {"path", "."}});
    ASSERT_TRUE(proj.ok()) << proj.err;
    EXPECT_EQ(proj.out.find(kSecret), std::string::npos) << proj.out;
    EXPECT_NE(proj.out.find("main.go:1:package main // sk-live-project"), std::string::npos)
        << proj.out;
  }
}

TEST_F(CredentialsFile, OtherFilesReadAsBefore) {
  // A copy holds the same bytes but is not the program's file; neighbours and the project
  // read as always.
  tree_.write("proj/copy.env", kCredentials);
  for (const char* path : {"copy.env", "main.go", "conf/notes.txt"}) {
    SCOPED_TRACE(path);
    Outcome o = Call(*NewReadFile(project_), {{"path", path}});
    EXPECT_TRUE(o.ok()) << o.err;
    Outcome g = Call(*NewGrep(project_, ""), {{"pattern", "sk-live"}, {"path", path}});
    EXPECT_TRUE(g.ok()) << g.err;
    EXPECT_NE(g.out, "(no matches)");
  }
  EXPECT_TRUE(Call(*NewEditFile({}, project_),
                   {{"path", "copy.env"}, {"old_string", "KORVATH"}, {"new_string", "OTHER"}})
                  .ok());
}

TEST_F(CredentialsFile, WithoutXdgTheHomeDirectoryFileIsTheOne) {
  testsupport::EnvOverride noXdg({{"XDG_CONFIG_HOME", std::nullopt}});
  const std::string home = tree_.write("home/.config/tarnwick/credentials", kCredentials);
  EXPECT_EQ(Call(*NewReadFile(project_), {{"path", home}}).err, kRefusal);
  // The XDG file is no longer the program's: it reads like any file.
  EXPECT_TRUE(Call(*NewReadFile(project_), {{"path", creds_}}).ok());
}

}  // namespace
}  // namespace tarnwick::tool::builtin
