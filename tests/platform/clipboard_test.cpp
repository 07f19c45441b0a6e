// The system clipboard layer against small fake clipboard programs on PATH (real child
// processes), and against the real xclip under Xvfb when both are installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/clipboard.h"
#include "proc/proc.h"
#include "support/env_override.h"
#include "support/temp_tree.h"
#include "support/xvfb.h"

namespace tarnwick::platform {
namespace {

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    env_.Set("PATH", bin_ + ":/usr/bin:/bin");
    env_.Unset("DISPLAY");
    env_.Unset("WAYLAND_DISPLAY");
  }
  /// A fake program: a shell script named name in the PATH folder.
  void fake(const std::string& name, const std::string& body) {
    const std::string p = tmp_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string read(const std::string& rel) { return ::tarnwick::testing::TempTree::read(tmp_.path(rel)); }
  ::tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string bin_;
};

TEST_F(Clipboard, WaylandWritesOnStandardInputAndReadsWithoutANewline) {
  env_.Set("WAYLAND_DISPLAY", "wayland-test");
  const std::string out = tmp_.path("got");
  fake("wl-copy", "printf '%s|' \"$@\" > " + out + ".args; cat > " + out);
  fake("wl-paste", "printf '%s|' \"$@\" > " + out + ".pargs; printf 'from wayland'");
  const std::string text = "line one\n-e 'quoted' $HOME `x`\n";
  ASSERT_TRUE(WriteClipboardText(text));
  EXPECT_EQ(read("got"), text);
  EXPECT_EQ(read("got.args"), "|") << "the text never goes into the arguments";
  auto got = ReadClipboardText();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "from wayland");
  EXPECT_EQ(read("got.pargs"), "--no-newline|");
}

TEST_F(Clipboard, X11TriesXclipThenXsel) {
  env_.Set("DISPLAY", ":99");
  const std::string out = tmp_.path("got");
  fake("xclip", "echo 'xclip: cannot open display' >&2; exit 1");
  fake("xsel", "printf '%s|' \"$@\" > " + out + ".args; cat > " + out);
  ASSERT_TRUE(WriteClipboardText("via xsel"));
  EXPECT_EQ(read("got"), "via xsel");
  EXPECT_EQ(read("got.args"), "--clipboard|-i|");
  ::unlink((bin_ + "/xsel").c_str());
  auto st = WriteClipboardText("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xclip: xclip: cannot open display");
}

TEST_F(Clipboard, NoProgramIsAClearError) {
  auto st = WriteClipboardText("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no clipboard tool found (install wl-clipboard, xclip or xsel)");
  auto got = ReadClipboardText();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no clipboard tool found (install wl-clipboard, xclip or xsel)");
}

TEST_F(Clipboard, TextsOverTheLimitAreRefusedNotCut) {
  env_.Set("WAYLAND_DISPLAY", "wayland-test");
  const std::string out = tmp_.path("got");
  fake("wl-copy", "cat > " + out);
  fake("wl-paste", "head -c " + std::to_string(kMaxClipboardText + 1) + " /dev/zero");
  auto st = WriteClipboardText(std::string(kMaxClipboardText + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clipboard text is larger than 16 MiB");
  EXPECT_EQ(read("got"), "<missing>") << "nothing was written";
  auto got = ReadClipboardText();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clipboard text is larger than 16 MiB");
}

TEST_F(Clipboard, AWriterThatServesTheSelectionInTheBackgroundKeepsRunning) {
  env_.Set("WAYLAND_DISPLAY", "wayland-test");
  const std::string out = tmp_.path("served");
  // Like the real writers: read the text, then leave a child behind to serve it.
  fake("wl-copy", "cat > " + out + ".tmp; (sleep 30; :) >/dev/null 2>&1 </dev/null & echo $! > " + out +
                      ".pid; mv " + out + ".tmp " + out);
  ASSERT_TRUE(WriteClipboardText("kept"));
  const std::string pid = read("served.pid");
  ASSERT_NE(pid, "<missing>");
  const pid_t child = static_cast<pid_t>(std::stol(pid));
  EXPECT_EQ(::kill(child, 0), 0) << "the serving child outlives the bounded run";
  ::kill(child, SIGKILL);
}

TEST(RealClipboard, XclipUnderXvfbRoundTrips) {
  if (!proc::LookPath("xclip") || !proc::LookPath("Xvfb")) GTEST_SKIP() << "xclip or Xvfb is not installed";
  testsupport::EnvOverride env;
  env.Unset("WAYLAND_DISPLAY");
  const testsupport::XServer x(70 + ::getpid() % 200);
  const std::string display = x.display();
  ASSERT_NE(display, "") << "no X server could be started";
  env.Set("DISPLAY", display);
  bool up = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!up && std::chrono::steady_clock::now() < until) {
    up = WriteClipboardText("hello from the test\n").has_value();
  }
  ASSERT_TRUE(up);
  auto got = ReadClipboardText();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello from the test\n");
}

}  // namespace
}  // namespace tarnwick::platform
