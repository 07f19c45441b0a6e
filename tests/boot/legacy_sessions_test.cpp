// The one-time import of legacy conversation logs and its notice.
#include "boot/legacy_sessions.h"

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "support/recording_sink.h"

namespace tarnwick::boot {
namespace {

class LegacySessionsTest : public testutil::BootTest {
 protected:
  // Writes a two-line log named <id>.events.jsonl under dir: a user message that carries the id,
  // then a final model reply. This is the shape the import reads.
  void WriteLegacy(const std::string& dir, const std::string& id) {
    tmp_.write(dir + "/" + id + ".events.jsonl",
               R"({"type":"user.message","text":"hello )" + id + "\"}\n" +
                   R"({"type":"model.final","content":"hi"})" + "\n");
  }
  // Each test gets a fresh sink, so the notices and events of migrateLegacySessionSources can be
  // read back after the call.
  std::shared_ptr<testsupport::RecordingSink> sink = std::make_shared<testsupport::RecordingSink>();
};

// Three logs give a count of 3 in the notice, which goes out at info level. Each log lands as
// <id>.jsonl in the user sessions directory.
TEST_F(LegacySessionsTest, ImportsOnceAndSaysSoOnce) {
  for (std::string id : {"s1", "s2", "s3"}) WriteLegacy("home/.tarnwick/sessions", id);
  migrateLegacySessionSources(sink);
  EXPECT_EQ(sink->Notices(),
            (std::vector<std::string>{"imported 3 past session(s) from ~/.tarnwick/sessions — "
                                      "resume them with --resume or the history panel"}));
  EXPECT_EQ(sink->Events()[0].Level, event::Level::kInfo);
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(UserDir() + "/sessions/s1.jsonl"));
  // The sink is cleared before the second call, so an empty event list shows that the import and
  // its notice happen only once.
  sink->Clear();
  migrateLegacySessionSources(sink);
  EXPECT_TRUE(sink->Events().empty());
}

TEST_F(LegacySessionsTest, TheSessionDirectoryItselfIsTheSecondSource) {
  // In this fixture UserDir() is xdg/tarnwick, so this log already sits in the sessions directory
  // itself. The notice gives that path in full rather than in its ~ form.
  WriteLegacy("xdg/tarnwick/sessions", "old");
  migrateLegacySessionSources(sink);
  EXPECT_EQ(sink->Notices(),
            (std::vector<std::string>{"imported 1 past session(s) from " + UserDir() +
                                      "/sessions — resume them with --resume or the history "
                                      "panel"}));
}

TEST_F(LegacySessionsTest, NothingToImportSaysNothing) {
  // With no legacy logs present, no event is sent at all, not even a notice with a count of zero.
  migrateLegacySessionSources(sink);
  EXPECT_TRUE(sink->Events().empty());
}

}  // namespace
}  // namespace tarnwick::boot
