/*
 * Tests the codegraph bundle installer against a scripted local HTTP server and archives built in
 * memory. The Installer fixture points TARNWICK_CACHE_DIR into a temporary tree, builds an
 * InstallSource whose roots and digest each test chooses, and runs InstallWithClient while
 * collecting its log lines. Tests then check the returned launcher path, the files extracted under
 * cache/codegraph/v1.0.0, the exact error messages and the number of requests the server saw. They
 * also check that no ".dl-" temporary folder is left behind, whether the install succeeds or
 * fails.
 */
#include "codegraph/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "codegraph/launcher.h"
#include "platform/http.h"
#include "support/env_override.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"

namespace tarnwick::codegraph {
namespace {

// Every source below is built for this one asset name. The request paths in the tests depend on
// it.
constexpr const char* kAsset = "codegraph-linux-x64.tar.gz";

struct Entry {
  std::string name;
  // Defaults to 'f', so a two-field initializer such as {"bundle", 'd'} or {"x", 'f', "y"} gives
  // the type explicitly, and a name alone makes a plain file.
  char type = 'f';   // f file, d dir, l link, h hard link
  std::string data;  // content or link target
};

// Builds a gzip-compressed tar in memory, in pax-restricted format, from the entries in their
// given order. The write callback appends every block to out, and the open and close callbacks are
// left null.
std::string tarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
        // Returning n tells libarchive that the whole block was taken. A smaller value would be
        // reported as a short write.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.type == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (e.type == 'h') {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.data.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0755);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Hex-encodes the SHA-256 of data. n comes back as 32, so the result has 64 characters. Each byte
// becomes its high nibble, then its low nibble; for example, 0xa5 gives "a5".
std::string sha256(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i)
    hex += "0123456789abcdef"[d[i] >> 4], hex += "0123456789abcdef"[d[i] & 15];
  return hex;
}

testsupport::ScriptedResponse respond(int status, std::string body) {
  testsupport::ScriptedResponse r;
  r.status = status;
  // The body is passed as a single element, in one piece.
  r.body = {{std::move(body)}};
  return r;
}

class Installer : public ::testing::Test {
 protected:
  // tree_ is declared before env_, so it is built first. This matters because env_'s initializer
  // already reads tree_.path("cache").
  Installer() : env_({{"TARNWICK_CACHE_DIR", tree_.path("cache")}}) {}
  InstallSource source(const std::string& digest) {
    InstallSource s;
    s.asset = kAsset;
    s.digests = {{kAsset, digest}};
    s.roots = {server_.BaseURL() + "/mirror/", server_.BaseURL() + "/public",
               server_.BaseURL() + "/public/"};
    return s;
  }
  // logs_ is cleared on each call, so a test sees only the lines from its latest install.
  std::expected<std::string, base::Error> install(const InstallSource& s) {
    logs_.clear();
    return InstallWithClient(
        base::Context(), platform::NewHttpClient(),
        [this](std::string_view l) { logs_.emplace_back(l); }, s);
  }
  // Lists the ".dl-" temporary folders left in the cache. The error_code overload turns a missing
  // cache/codegraph into an empty list instead of an exception.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(tree_.path("cache/codegraph"), ec)) {
      if (e.path().filename().string().starts_with(".dl-")) out.push_back(e.path());
    }
    return out;
  }
  tarnwick::testing::TempTree tree_;
  testsupport::EnvOverride env_;
  testsupport::ScriptedServer server_;
  std::vector<std::string> logs_;
};

// The mirror answers 404 and the public root serves the archive. The bundle's single top-level
// folder is stripped, so bin/codegraph lands directly in the versioned folder. The symlink is kept
// and the hard link is dropped.
TEST_F(Installer, MirrorMissThenPublicBaseInstalls) {
  std::string archive = tarGz({{"bundle", 'd'},
                               {"bundle/bin/codegraph", 'f', "#!/bin/sh\n"},
                               {"bundle/lib/link", 'l', "../bin/codegraph"},
                               {"bundle/hard", 'h', "bundle/bin/codegraph"}});
  std::string asset = std::string("/") + kAsset;
  server_.Route("GET", "/mirror/v1.0.0" + asset, [](auto&) { return respond(404, "missing"); });
  server_.Route("GET", "/public/v1.0.0" + asset,
                [archive](auto&) { return respond(200, archive); });
  auto got = install(source(sha256(archive)));
  ASSERT_TRUE(got) << got.error().message();
  std::string dest = tree_.path("cache/codegraph/v1.0.0");
  EXPECT_EQ(*got, dest + "/bin/codegraph");
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/lib/link"), "../bin/codegraph");
  EXPECT_FALSE(std::filesystem::exists(dest + "/hard")) << "hard links are skipped";
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "codegraph: downloading codegraph-linux-x64.tar.gz (v1.0.0, one-time)…",
                       "codegraph: downloaded from " + server_.BaseURL() + "/public/v1.0.0",
                       "codegraph: installed to " + dest}));
  // Two requests: the mirror miss, then one public fetch. "/public" and "/public/" collapse into
  // one base, as BasesAndPaths shows for downloadBases.
  EXPECT_EQ(server_.Requests().size(), 2u) << "the repeated public root is tried once";
  EXPECT_TRUE(leftovers().empty());
  // Installed: no request at all the next time.
  auto again = install(source(sha256(archive)));
  ASSERT_TRUE(again);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(Installer, NoDigestNoRequestAndBadDigestsListEveryBase) {
  // An empty digest is refused before any request is made.
  auto none = install(source(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "codegraph: no embedded checksum for codegraph-linux-x64.tar.gz (v1.0.0)");
  EXPECT_EQ(server_.Requests().size(), 0u);

  std::string archive = tarGz({{"bundle/codegraph", 'f', "x"}});
  server_.Route("GET", std::string("/mirror/v1.0.0/") + kAsset,
                [archive](auto&) { return respond(200, archive); });
  server_.Route("GET", std::string("/public/v1.0.0/") + kAsset,
                [archive](auto&) { return respond(200, archive); });
  // With a digest that does not match, every base is tried in order. Their failures are joined
  // with "; " inside parentheses, and nothing is installed.
  auto bad = install(source(std::string(64, '0')));
  ASSERT_FALSE(bad);
  std::string m = server_.BaseURL() + "/mirror/v1.0.0", p = server_.BaseURL() + "/public/v1.0.0";
  EXPECT_EQ(bad.error().message(), "codegraph: download codegraph-linux-x64.tar.gz failed (" + m +
                                       ": checksum mismatch for codegraph-linux-x64.tar.gz; " + p +
                                       ": checksum mismatch for codegraph-linux-x64.tar.gz)");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("cache/codegraph/v1.0.0")));
}

TEST_F(Installer, FailedFetchesNameTheUrlAndStatus) {
  InstallSource s = source(std::string(64, '0'));
  // "/gone" has no route, and the server answers 500. The message names both the base and the full
  // GET URL.
  s.roots = {server_.BaseURL() + "/gone"};
  auto r = install(s);
  ASSERT_FALSE(r);
  std::string base = server_.BaseURL() + "/gone/v1.0.0";
  EXPECT_EQ(r.error().message(), "codegraph: download codegraph-linux-x64.tar.gz failed (" + base +
                                     ": GET " + base +
                                     "/codegraph-linux-x64.tar.gz: 500 Internal "
                                     "Server Error)");
  // With every variable that can locate a cache unset, the install fails before downloading. This
  // override lives only to the end of the test, when env_'s setting comes back.
  testsupport::EnvOverride noCache({{"TARNWICK_CACHE_DIR", std::nullopt},
                                    {"XDG_CACHE_HOME", std::nullopt},
                                    {"HOME", std::nullopt},
                                    {"XDG_CONFIG_HOME", std::nullopt}});
  auto nowhere = install(s);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "codegraph: no cache directory available");
}

// Each case is refused with its exact message: a path that climbs out, a symlink pointing outside,
// a chain of symlinks (up -> "..", then up2 -> "up/..") that a later entry would write through,
// and two top-level entries or a bare top-level file. The last case is an archive whose single
// folder lacks the launcher.
TEST_F(Installer, ArchivesThatEscapeOrHaveTwoTopsAreRefused) {
  struct Case {
    std::vector<Entry> entries;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"../evil.txt", 'f', "x"}}, "codegraph: extract: unsafe path \"../evil.txt\" in archive"},
      {{{"b/bin/codegraph", 'f', "x"}, {"b/out", 'l', "../../../outside"}},
       "codegraph: extract: unsafe symlink \"{tmp}/b/out\" -> \"../../../outside\" in archive"},
      {{{"b/up", 'l', ".."}, {"b/up2", 'l', "up/.."}, {"b/up2/evil.txt", 'f', "x"}},
       "codegraph: extract: unsafe path \"b/up2/evil.txt\" in archive: escapes via symlink"},
      {{{"b/up", 'l', ".."}, {"b/up2", 'l', "up/.."}, {"b/up2/newdir/evil.txt", 'f', "x"}},
       "codegraph: extract: unsafe path \"b/up2/newdir/evil.txt\" in archive: escapes via symlink"},
      {{{"a/codegraph", 'f', "x"}, {"b/codegraph", 'f', "y"}},
       "codegraph: expected one top-level dir in archive, got 2 entries"},
      {{{"codegraph", 'f', "x"}},
       "codegraph: expected one top-level dir in archive, got 1 entries"},
      {{{"b/readme", 'f', "x"}},
       "codegraph: launcher not found after install (unexpected bundle layout)"},
  };
  for (const Case& c : cases) {
    // Clearing the cache first keeps one case's leftovers from affecting the next. Re-routing the
    // mirror replaces the previous case's archive.
    std::filesystem::remove_all(tree_.path("cache"));
    std::string archive = tarGz(c.entries);
    server_.Route("GET", std::string("/mirror/v1.0.0/") + kAsset,
                  [archive](auto&) { return respond(200, archive); });
    auto r = install(source(sha256(archive)));
    ASSERT_FALSE(r) << c.want;
    std::string msg = r.error().message();
    std::string want = c.want;
    if (auto at = want.find("{tmp}"); at != std::string::npos) {
      // The temporary folder's name is random: compare around it.
      EXPECT_TRUE(msg.starts_with(want.substr(0, at) + tree_.path("cache/codegraph/.dl-"))) << msg;
      EXPECT_TRUE(msg.ends_with(want.substr(want.find("/b/out")))) << msg;
    } else {
      EXPECT_EQ(msg, want);
    }
    // Whatever the failure, the temporary ".dl-" folder is removed and nothing escapes into cache
    // or cache/codegraph.
    EXPECT_TRUE(leftovers().empty()) << c.want;
    EXPECT_FALSE(std::filesystem::exists(tree_.path("cache/evil.txt")));
    EXPECT_FALSE(std::filesystem::exists(tree_.path("cache/codegraph/evil.txt")));
    EXPECT_FALSE(std::filesystem::exists(tree_.path("cache/codegraph/newdir")));
  }
}

TEST(InstallSteps, BasesAndPaths) {
  EXPECT_EQ(downloadBases({"https://m/x/", "  ", "https://p", "https://p/"}),
            (std::vector<std::string>{"https://m/x/v1.0.0", "https://p/v1.0.0"}));
#if defined(__x86_64__)
  EXPECT_EQ(assetName(), "codegraph-linux-x64.tar.gz");
#elif defined(__aarch64__)
  EXPECT_EQ(assetName(), "codegraph-linux-arm64.tar.gz");
#endif
  tarnwick::testing::TempTree t;
  std::string root = std::filesystem::canonical(t.root()).string();
  EXPECT_EQ(resolveWithin(root, "/abs/x.txt").value_or("?"), root + "/abs/x.txt")
      << "a leading slash is placed below the root";
  EXPECT_EQ(resolveWithin(root, ".").value_or("?"), root);
  // From root/a/l, "../b" resolves to root/b and stays inside the root, so it is accepted. An
  // absolute target outside the root is refused.
  EXPECT_FALSE(symlinkWithin(root, root + "/a/l", "/etc/passwd"));
  EXPECT_TRUE(symlinkWithin(root, root + "/a/l", "../b"));
}

}  // namespace
}  // namespace tarnwick::codegraph
