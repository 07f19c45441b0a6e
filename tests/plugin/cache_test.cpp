// The schema cache and start-up statistics: fingerprints, slugs, the exact file bytes, the
// sliding window and the demotion test.
#include "plugin/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/store_time.h"
#include "plugin_test_util.h"
#include "support/log_capture.h"

namespace tarnwick::plugin {
namespace {

using std::chrono::milliseconds;
using testutil::PluginTest;

// Gives each test helpers over the cache files; tmp_ and env_ come from PluginTest. Samples
// returns an empty list when the file's text does not parse, so a comparison against it fails
// instead of reading garbage.
class Cache : public PluginTest {
 protected:
  std::string Read(const std::string& name) const {
    return tarnwick::testing::TempTree::read(CacheFile(name));
  }
  void WriteStats(const std::string& name, const std::string& json) {
    // The path is spelled out so a test can plant any file, good or broken, in the folder that
    // LoadCachedSchema and RecordStartup read.
    tmp_.write("config/tarnwick/cache/mcp/" + name, json);
  }
  std::vector<int64_t> Samples(const std::string& file) {
    auto v = base::ParseJson(Read(file));
    if (!v) return {};
    return (*v)["samples_ms"].get<std::vector<int64_t>>();
  }
};

// The fingerprint covers only how the server is launched; anything else about a Spec can change
// while the fingerprint stays the same.
TEST(SpecFingerprint, LaunchFieldsOnly) {
  Spec node;
  node.Command = "node";
  node.Args = {"server.js"};
  EXPECT_EQ(SpecFingerprint(node),
            "8d2afb1f58f24d7494c024b931049928e7c38abc781be43de45eaa7e5f3d9088");

  Spec renamed = node;
  renamed.Name = "other";
  renamed.ReadOnlyToolNames = {{"x", true}};
  renamed.StripRawPrefix = "p_";
  renamed.LowPriority = true;
  renamed.Stderr = [](std::string_view) {};
  // None of these five fields moves the fingerprint, so a renamed server or changed tool handling
  // still matches a saved entry's SpecHash.
  EXPECT_EQ(SpecFingerprint(renamed), SpecFingerprint(node));

  Spec a = node, b = node;
  a.Env = {{"B", "2"}, {"A", "1"}};
  b.Env = {{"A", "1"}, {"B", "2"}};
  // Env entries given in a different order hash alike.
  EXPECT_EQ(SpecFingerprint(a), SpecFingerprint(b));
  Spec noEnv = node, emptyEnv = node;
  emptyEnv.Env = {};
  // An empty Env hashes like one never set.
  EXPECT_EQ(SpecFingerprint(noEnv), SpecFingerprint(emptyEnv));

  Spec oneEmptyArg, noArgs;
  oneEmptyArg.Args = {""};
  // One empty argument is still an argument: Args {""} and no Args must differ.
  EXPECT_NE(SpecFingerprint(oneEmptyArg), SpecFingerprint(noArgs));
  // Fields do not run into each other: the separators keep ("ab","") apart from ("a","b").
  Spec ab, aThenB;
  ab.Command = "ab";
  aThenB.Command = "a";
  aThenB.URL = "b";
  EXPECT_NE(SpecFingerprint(ab), SpecFingerprint(aThenB));
  Spec typed = node;
  // The leading space and capitals stay in the hash, so this differs from a plain Type.
  typed.Type = " STDIO";  // as held, not normalised
  EXPECT_NE(SpecFingerprint(typed), SpecFingerprint(node));
  Spec headed = node;
  headed.Headers = {{"X", "1"}};
  EXPECT_NE(SpecFingerprint(headed), SpecFingerprint(node));
  // 64 characters, the same length as the SpecHash values used in the tests below.
  EXPECT_EQ(SpecFingerprint(node).size(), 64u);
}

// Letters are lowercased, each run of other bytes becomes one hyphen, hyphens at either end go,
// underscores stay, and an empty result becomes "_". Non-ASCII bytes count as other bytes: "Ünï
// côde" keeps n, c and de, joined by hyphens.
TEST(Slug, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"My Server", "my-server"},
               {"my-server", "my-server"},
               {"***", "_"},
               {"", "_"},
               {"a__b", "a__b"},
               {"--x--", "x"},
               {"Ünï côde", "n-c-de"},
               {"files", "files"}};
  for (auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
}

TEST_F(Cache, SaveAndLoadTheSchemaCache) {
  CachedSchema entry;
  entry.SpecHash = std::string(64, 'a');
  entry.Capabilities = {{"resources", false}, {"prompts", true}};
  entry.Tools = {{"t", "a <tool>", R"({"type":"object"})", true}, {"u", "", R"({})", false}};
  entry.LastValidated = "2026-01-02T03:04:05.5Z";
  // "My Server" is saved as my-server.json, the slug of the name.
  ASSERT_TRUE(SaveCachedSchema("My Server", entry));
  // No final newline, two-space indent, keys in their fixed order.
  EXPECT_EQ(Read("my-server.json"), R"({
  "version": 1,
  "spec_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "capabilities": {
    "prompts": true,
    "resources": false
  },
  "tools": [
    {
      "name": "t",
      "description": "a \u003ctool\u003e",
      "schema": {
        "type": "object"
      },
      "read_only": true
    },
    {
      "name": "u",
      "description": "",
      "schema": {},
      "read_only": false
    }
  ],
  "last_validated": "2026-01-02T03:04:05.5Z"
})");
  // my-server shares the file; only the right fingerprint reads it.
  auto loaded = LoadCachedSchema("my-server", entry.SpecHash);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Version, 1);
  ASSERT_EQ(loaded->Tools.size(), 2u);
  EXPECT_EQ(loaded->Tools[0].Description, "a <tool>");
  // The schema is written indented but loads back in compact form.
  EXPECT_EQ(loaded->Tools[0].Schema, R"({"type":"object"})");
  EXPECT_TRUE(loaded->Tools[0].ReadOnly);
  // Same file, another fingerprint: nothing is loaded.
  EXPECT_FALSE(LoadCachedSchema("my-server", std::string(64, 'b')));

  // No temporary file is left beside it.
  for (auto& e : std::filesystem::directory_iterator(CacheFile(""))) {
    // CacheFile("") names the cache folder itself.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// Every unusable file loads as nothing, and even at debug level nothing is logged.
TEST_F(Cache, LoadIsSilentAboutWhatItCannotUse) {
  testsupport::LogCapture logs(base::log::Level::kDebug);
  std::string hash(64, 'c');
  EXPECT_FALSE(LoadCachedSchema("absent", hash));
  struct Case {
    const char* file;
    std::string content;
  } cases[] = {{"broken.json", "{not json"},
               {"v2.json", R"({"version":2,"spec_hash":")" + hash + R"(","tools":[]})"},
               {"wrongtype.json", R"({"version":"1","spec_hash":")" + hash + R"("})"}};
  for (auto& c : cases) {
    WriteStats(c.file, c.content);
    // Each file's server name is its file name without the five characters of ".json".
    EXPECT_FALSE(
        LoadCachedSchema(std::string(c.file).substr(0, std::string(c.file).size() - 5), hash))
        << c.file;
  }
  ::mkfifo(CacheFile("fifo.json").c_str(), 0644);
  EXPECT_FALSE(LoadCachedSchema("fifo", hash));  // at once, not blocked on the FIFO
  EXPECT_TRUE(logs.Records().empty());
}

// Twenty-two samples go in; the first two are dropped, oldest first, leaving 3 through 22.
TEST_F(Cache, RecordStartupKeepsTheLastTwenty) {
  for (int i = 1; i <= 22; ++i) ASSERT_TRUE(RecordStartup("srv", milliseconds(i)));
  std::vector<int64_t> want;
  for (int i = 3; i <= 22; ++i) want.push_back(i);
  EXPECT_EQ(Samples("srv.stats.json"), want);

  std::string text = Read("srv.stats.json");
  // Compact JSON, with version first and then the samples.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"samples_ms":[3,4,)")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  auto v = base::ParseJson(text);
  ASSERT_TRUE(v);
  std::string seen = (*v)["last_seen"].get<std::string>();
  auto parsed = base::ParseRFC3339(seen);
  ASSERT_TRUE(parsed) << seen;
  // last_seen carries the local offset and fractional seconds.
  EXPECT_EQ(parsed->offset, base::NowUTC().Local().offset) << seen;
  EXPECT_NE(seen.find('.'), std::string::npos) << "fractional seconds: " << seen;
}

TEST_F(Cache, RecordStartupRoundsAndRestarts) {
  // 1999 microseconds is stored as 1: the part below a millisecond is dropped.
  ASSERT_TRUE(RecordStartup("r", std::chrono::microseconds(1999)));
  // A negative duration is stored as 0.
  ASSERT_TRUE(RecordStartup("r", milliseconds(-5)));
  EXPECT_EQ(Samples("r.stats.json"), (std::vector<int64_t>{1, 0}));

  WriteStats("v2.stats.json", R"({"version":2,"samples_ms":[9,9,9]})");
  // A file of another version is replaced, starting a new history with only this sample.
  ASSERT_TRUE(RecordStartup("v2", milliseconds(7)));
  EXPECT_EQ(Samples("v2.stats.json"), (std::vector<int64_t>{7}));

  testsupport::LogCapture logs;
  WriteStats("bad.stats.json", "{oops");
  // An unparsable file is replaced too, and the one warning names its path.
  ASSERT_TRUE(RecordStartup("bad", milliseconds(8)));
  EXPECT_EQ(Samples("bad.stats.json"), (std::vector<int64_t>{8}));
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kWarn);
  EXPECT_EQ(records[0].message, "plugin: parse startup stats failed");
  EXPECT_EQ(testsupport::LogCapture::FieldOf(records[0], "path"), CacheFile("bad.stats.json"));
}

// With a 5000ms budget, three samples in a row at or above it demote: 5000 itself counts as slow,
// a single 4999 breaks the run, two samples are too few, and an older fast sample before the last
// three does not matter.
TEST_F(Cache, Recommend) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    bool demote;
    std::string message;
  } cases[] = {
      {"slow2",
       {6000, 7000, 5000},
       true,
       R"(plugin "slow2" has been slow 3 startups in a row (last 5000ms, budget 5000ms); demoting to lazy this session)"},
      {"mixed", {6000, 4999, 7000}, false, ""},
      {"short", {9000, 9000}, false, ""},
      {"older",
       {100, 6000, 6000, 6000},
       true,
       R"(plugin "older" has been slow 3 startups in a row (last 6000ms, budget 5000ms); demoting to lazy this session)"},
  };
  // Each case writes under its own name, so the histories never mix.
  for (auto& c : cases) {
    for (int64_t ms : c.samples) ASSERT_TRUE(RecordStartup(c.name, milliseconds(ms)));
    Recommendation r = Recommend(c.name, std::chrono::seconds(5), 0);
    EXPECT_EQ(r.demote, c.demote) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // For these short histories p99 is the largest sample.
    EXPECT_EQ(r.p99, milliseconds(*std::max_element(c.samples.begin(), c.samples.end()))) << c.name;
  }
  // With a zero budget slow2's history no longer demotes, and with 4 in place of 0 as the last
  // argument neither does older's.
  EXPECT_FALSE(Recommend("slow2", std::chrono::seconds(0), 3).demote);
  EXPECT_FALSE(Recommend("older", std::chrono::seconds(5), 4).demote);
  // A server with no history reports a p99 of 0.
  EXPECT_EQ(Recommend("never", std::chrono::seconds(5), 3).p99, milliseconds(0));
}

TEST(P99, Index) {
  EXPECT_EQ(p99({}), milliseconds(0));
  // Three samples: int(3*0.99+0.9999999)-1 = 2, the top of the sorted 1, 3, 5, so the samples are
  // sorted before indexing.
  EXPECT_EQ(p99({5, 1, 3}), milliseconds(5));
  std::vector<int64_t> hundred;
  for (int i = 1; i <= 200; ++i) hundred.push_back(i);
  EXPECT_EQ(p99(hundred), milliseconds(198));  // index int(200*0.99+0.9999999)-1 = 197
}

// With neither variable set there is no cache folder: saving and recording still report success,
// loading finds nothing, and no folder is created.
TEST_F(Cache, NoCacheFolderMeansNothingWritten) {
  env_.Unset("XDG_CONFIG_HOME");
  env_.Unset("HOME");
  CachedSchema entry;
  EXPECT_TRUE(SaveCachedSchema("s", entry));
  EXPECT_TRUE(RecordStartup("s", milliseconds(1)));
  EXPECT_FALSE(LoadCachedSchema("s", ""));
  EXPECT_FALSE(Recommend("s", std::chrono::seconds(5), 3).demote);
  EXPECT_EQ(cachePath("s"), "");
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(tmp_.path("config")));
}

// A plain file where the cache folder should be makes both writes fail.
TEST_F(Cache, AWriteFailureIsReturned) {
  tmp_.write("config/tarnwick/cache", "a file where the folder should be");
  testsupport::LogCapture logs(base::log::Level::kDebug);
  EXPECT_FALSE(SaveCachedSchema("s", CachedSchema{}));
  EXPECT_FALSE(RecordStartup("s", milliseconds(1)));
  std::vector<std::pair<base::log::Level, std::string>> got;
  for (auto& r : logs.Records()) got.emplace_back(r.level, r.message);
  // Exactly three records, in this order: a debug line for mkdir, then warnings for reading and
  // for recording the startup stats.
  EXPECT_EQ(got, (std::vector<std::pair<base::log::Level, std::string>>{
                     {base::log::Level::kDebug, "plugin cache: mkdir"},
                     {base::log::Level::kWarn, "plugin: read startup stats failed"},
                     {base::log::Level::kWarn, "plugin: record startup stats failed"}}));
}

}  // namespace
}  // namespace tarnwick::plugin
