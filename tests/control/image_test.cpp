/*
 * Tests saving pasted images into .tarnwick/attachments under the working directory and reading
 * them back as data URLs. It covers detecting the image type from the bytes, the size limit,
 * refusing links and paths that leave the folder, names and file mode. Reading from the clipboard
 * goes through xclip on a private Xvfb server. Each test runs in its own temporary folder.
 */
#include "control/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "control_test_util.h"
#include "proc/bounded_run.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "support/xvfb.h"

namespace tarnwick::control {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testsupport::EnvOverride;
using namespace testutil;

std::string dataURL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + base::Base64Encode(bytes);
}

TEST(Attachments, EdgeCases) {
  // maxPNG is exactly kMaxImageBytes long: the PNG header padded with 'p'.
  std::string maxPNG = kPNG + std::string(kMaxImageBytes - kPNG.size(), 'p');
  struct Case {
    std::string name;
    std::function<std::expected<std::string, base::Error>(const TempTree&)> run;
    std::string wantErr;  // empty: success
    std::string wantExt;
  } cases[] = {
      {"JPEG declared as PNG",
       [](const TempTree&) { return SaveImageDataURL(dataURL("image/png", kJPEG)); }, "", ".jpg"},
      {"BMP", [](const TempTree&) { return SaveImageDataURL(dataURL("image/bmp", kBMP)); },
       "pasted data is not a supported image", ""},
      {"SVG declared",
       [](const TempTree&) { return SaveImageDataURL(dataURL("image/svg+xml", kPNG)); },
       "unsupported image type: image/svg+xml", ""},
      {"no base64 marker",
       [](const TempTree&) { return SaveImageDataURL("data:image/png," + kPNG); },
       "unsupported pasted image", ""},
      {"empty media type", [](const TempTree&) { return SaveImageDataURL("data:;base64,AAAA"); },
       "unsupported pasted image", ""},
      {"10 MB accepted", [&](const TempTree&) { return SaveImageBytes("", maxPNG); }, "", ".png"},
      {"one byte more refused", [&](const TempTree&) { return SaveImageBytes("", maxPNG + "p"); },
       "pasted image must be between 1 byte and 10 MB", ""},
      {"nothing refused", [](const TempTree&) { return SaveImageBytes("", ""); },
       "pasted image must be between 1 byte and 10 MB", ""},
      {"a PNG file", [](const TempTree& t) { return SaveImageFile(t.write("in.png", kPNG)); }, "",
       ".png"},
      {"a link to a PNG",
       [](const TempTree& t) {
         t.write("in.png", kPNG);
         fs::create_symlink("in.png", t.path("link.png"));
         return SaveImageFile(t.path("link.png"));
       },
       "pasted image path must not be a symlink", ""},
      {"a linked folder refuses saves",
       [](const TempTree& t) {
         t.mkdir("elsewhere");
         t.mkdir(".tarnwick");
         fs::create_directory_symlink(t.path("elsewhere"), t.path(".tarnwick/attachments"));
         return SaveImageBytes("", kPNG);
       },
       "attachment directory must not be a symlink", ""},
      {"a linked folder refuses reads",
       [](const TempTree& t) {
         t.write("elsewhere/a.png", kPNG);
         t.mkdir(".tarnwick");
         fs::create_directory_symlink(t.path("elsewhere"), t.path(".tarnwick/attachments"));
         return ImageDataURL(".tarnwick/attachments/a.png");
       },
       "attachment directory must not be a symlink", ""},
      {"a path that climbs out",
       [](const TempTree& t) {
         t.write("x.png", kPNG);
         return ImageDataURL(".tarnwick/attachments/../../x.png");
       },
       "attachment path is outside .tarnwick/attachments", ""},
      {"an absolute path", [](const TempTree& t) { return ImageDataURL(t.write("x.png", kPNG)); },
       "attachment path must be relative", ""},
      {"a link inside the folder",
       [](const TempTree& t) {
         t.write("x.png", kPNG);
         t.mkdir(".tarnwick/attachments");
         fs::create_symlink(t.path("x.png"), t.path(".tarnwick/attachments/l.png"));
         return ImageDataURL(".tarnwick/attachments/l.png");
       },
       "attachment path must not contain symlinks", ""},
      {"not an image",
       [](const TempTree& t) {
         t.write(".tarnwick/attachments/a.png", "text");
         return ImageDataURL(".tarnwick/attachments/a.png");
       },
       "attachment is not an image", ""},
  };
  // Each case runs in a fresh tree that is also the working directory, so saved paths are relative
  // to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    InDir in(t.root());
    auto got = c.run(t);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->starts_with(".tarnwick/attachments/clipboard-")) << *got;
    EXPECT_TRUE(got->ends_with(c.wantExt)) << *got;
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    // Saved files get mode 0644, whatever the process's umask leaves.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(Attachments, NamesAndRoundTrip) {
  TempTree t;
  InDir in(t.root());
  auto a = SaveImageBytes("", kPNG);
  auto b = SaveImageBytes("", kPNG);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // clipboard-YYYYMMDD-HHMMSS.uuuuuu-NNNNNN.png, the counter growing by one.
  std::string name = a->substr(std::string(".tarnwick/attachments/").size());
  ASSERT_EQ(name.size(), std::string("clipboard-20261214-101010.123456-000001.png").size()) << name;
  // The name ends in "-NNNNNN.png", so the 6 counter digits start 10 characters from the end: 4
  // for ".png" plus 6 digits.
  int na = std::stoi(a->substr(a->size() - 10, 6));
  int nb = std::stoi(b->substr(b->size() - 10, 6));
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(TempTree::read(*a), kPNG);
  auto url = ImageDataURL(*a);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, dataURL("image/png", kPNG));
}

// An X server of our own with xclip serving its clipboard.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!proc::LookPath("Xvfb") || !proc::LookPath("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
    // The display number 70 + pid % 100 lets test processes running in parallel use different X
    // displays.
    xvfb_ = std::make_unique<testsupport::XServer>(70 + ::getpid() % 100);
    display_ = xvfb_->display();
    ASSERT_NE(display_, "") << "no X server could be started";
    env_.Set("DISPLAY", display_);
    // Wayland is unset so the clipboard reached is the one this Xvfb serves.
    env_.Unset("WAYLAND_DISPLAY");
  }
  // xclip is stopped before the X server. The pid is read before the reset destroys the server
  // object, and it is then used to check that the server exited.
  void TearDown() override {
    stopServing();
    const int pid = xvfb_ ? xvfb_->pid() : 0;
    xvfb_.reset();
    if (pid > 0) {
      EXPECT_TRUE(testing::ProcessGone(pid));
    }
  }
  // Serves content of the given type on the clipboard until stopped.
  void serve(const std::string& file, const std::string& type) {
    stopServing();
    // Ready once the selection has an owner. An xclip started while a loaded machine's X
    // server was not yet taking clients has given up; a fresh one is started then.
    for (int attempt = 0; attempt < 6; ++attempt) {
      stopServing();
      xclip_ = proc::Cmd{};
      xclip_.Path = "xclip";
      xclip_.Args = {"-selection", "clipboard", "-quiet", "-i", file};
      // Inserting at index 2 gives "-selection clipboard -t type -quiet -i file".
      if (!type.empty()) xclip_.Args.insert(xclip_.Args.begin() + 2, {"-t", type});
      xclip_.Stdout = proc::Stdio::kNull;
      xclip_.Stderr = proc::Stdio::kNull;
      auto job = proc::StartTracked(xclip_);
      ASSERT_TRUE(job);
      xclipJob_ = *job;
      // Listing TARGETS succeeds only once xclip owns the clipboard, which is when the serve is
      // ready.
      if (testing::Eventually(
              [&] {
                proc::Cmd probe;
                probe.Path = "xclip";
                probe.Args = {"-selection", "clipboard", "-o", "-t", "TARGETS"};
                auto r = proc::RunBounded(base::Context::Background(), std::move(probe), "", 4096,
                                          std::chrono::seconds(5), std::chrono::milliseconds(100));
                return r.Status && r.Status->Success();
              },
              std::chrono::seconds(10))) {
        return;
      }
    }
    FAIL() << "xclip never served the clipboard";
  }
  // The pid is read before the kill. The wait collects the exited process, and the reset makes a
  // second call return at once.
  void stopServing() {
    if (!xclip_.Process) return;
    int pid = static_cast<int>(xclip_.Process->Pid());
    proc::KillTracked(xclip_, xclipJob_);
    (void)xclip_.Process->Wait(base::Context::Background());
    EXPECT_TRUE(testing::ProcessGone(pid));
    xclip_.Process.reset();
  }

  std::string display_;
  std::unique_ptr<testsupport::XServer> xvfb_;
  proc::Cmd xclip_;
  proc::Job xclipJob_;
  EnvOverride env_;
};

TEST_F(Clipboard, SavesThePNGOrSaysThereIsNone) {
  TempTree t;
  InDir in(t.root());
  t.write("pic.png", kPNG);
  serve(t.path("pic.png"), "image/png");
  auto saved = SaveClipboardImage();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->ends_with(".png"));
  EXPECT_EQ(TempTree::read(*saved), kPNG);

  t.write("note.txt", "just text");
  // Text is served as UTF8_STRING, so the clipboard holds no image type and the save must fail.
  serve(t.path("note.txt"), "UTF8_STRING");
  auto none = SaveClipboardImage();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read clipboard image: clipboard has no image");
}

TEST(ClipboardTools, NoneFound) {
  TempTree t;
  // PATH holds only an empty folder, so neither xclip nor wl-clipboard can be found.
  EnvOverride env{{"PATH", t.root()}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", std::nullopt}};
  auto got = SaveClipboardImage();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "read clipboard image: no clipboard tool found (install xclip or wl-clipboard)");
}

}  // namespace
}  // namespace tarnwick::control
