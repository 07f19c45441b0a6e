// Our parser against Go's own: on the Go sources and on damaged copies of them, both must
// accept and refuse the same files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "goparse/goparse.h"
#include "goparse/scanner.h"
#include "support/temp_tree.h"

namespace tarnwick::goparse {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempTree;

// Debian's Go 1.19 sources: the standard library, Go's own language tests (many files in
// it are wrong on purpose) and the extras.
constexpr const char* kGoRoot = "/usr/lib/go-1.19";
struct Tree {
  const char* dir;
  size_t minFiles;
  size_t minRejects;  // so that a failed gofmt run cannot pass for agreement
};
constexpr Tree kGoTrees[] = {{"src", 5000, 40}, {"test", 2000, 40}, {"misc", 100, 0}};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool haveGofmt() { return std::system("command -v gofmt >/dev/null 2>&1") == 0; }

// The .go files gofmt visits under root: regular files whose names end in ".go" and do
// not start with a dot, sorted.
std::vector<std::string> goFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(fs::canonical(root))) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(".go") && !name.starts_with(".")) {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files under root that `gofmt -e` refuses, from one run over the whole tree.
std::set<std::string> gofmtRejects(const std::string& root, const std::vector<std::string>& files) {
  TempTree tmp;
  std::string errFile = tmp.path("gofmt.err");
  std::string cmd =
      "gofmt -e -l '" + fs::canonical(root).string() + "' >/dev/null 2>'" + errFile + "'";
  (void)std::system(cmd.c_str());
  std::set<std::string> known(files.begin(), files.end());
  std::set<std::string> rejected;
  std::istringstream lines(readAll(errFile));
  std::string line;
  while (std::getline(lines, line)) {
    // "<path>:<line>:<col>: <message>"; the path is the longest known prefix before ':'.
    for (size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
      if (known.count(line.substr(0, at))) {
        rejected.insert(line.substr(0, at));
        break;
      }
    }
  }
  return rejected;
}

// Files on which our verdict differs from gofmt's, each reported as a failure.
int disagreements(const std::vector<std::string>& files, const std::set<std::string>& rejected) {
  int n = 0;
  for (const auto& path : files) {
    auto parsed = ParseSource(path, readAll(path));
    bool goRejects = rejected.count(path) > 0;
    if (parsed.has_value() == goRejects) {
      ++n;
      ADD_FAILURE() << path << ": gofmt " << (goRejects ? "refuses" : "accepts") << ", we "
                    << (parsed ? "accept" : "refuse: " + parsed.error().message());
    }
  }
  return n;
}

class GoTree : public ::testing::TestWithParam<Tree> {};

TEST_P(GoTree, AgreesWithGofmt) {
  std::string root = std::string(kGoRoot) + "/" + GetParam().dir;
  if (!haveGofmt() || !fs::exists(root)) GTEST_SKIP() << "gofmt or Go sources missing";
  auto files = goFiles(root);
  ASSERT_GE(files.size(), GetParam().minFiles);
  auto rejected = gofmtRejects(root, files);
  ASSERT_GE(rejected.size(), GetParam().minRejects);
  EXPECT_EQ(disagreements(files, rejected), 0);
}

INSTANTIATE_TEST_SUITE_P(GoSources, GoTree, ::testing::ValuesIn(kGoTrees),
                         [](const auto& info) { return std::string(info.param.dir); });

// The tokens of src other than comments and automatic semicolons.
std::vector<Token> tokens(std::string_view src) {
  std::vector<Token> out;
  Scanner sc(src);
  for (Token t = sc.Scan(); t.tok != Tok::Eof; t = sc.Scan()) {
    if (t.tok == Tok::Comment || (t.tok == Tok::Semicolon && t.lit == "\n")) continue;
    out.push_back(t);
  }
  return out;
}

bool isBracket(Tok t) {
  return t == Tok::LParen || t == Tok::RParen || t == Tok::LBrack || t == Tok::RBrack ||
         t == Tok::LBrace || t == Tok::RBrace;
}

// src with one damage: a token deleted, duplicated or swapped with the next, a bracket
// dropped, or a stray ":=" inserted.
std::string damage(const std::string& src, std::mt19937& rng) {
  auto toks = tokens(src);
  if (toks.size() < 2) return src;
  auto text = [&](const Token& t) { return src.substr(t.pos, t.end - t.pos); };
  size_t i = rng() % (toks.size() - 1);
  const Token& t = toks[i];
  switch (rng() % 5) {
    case 0:
      return src.substr(0, t.pos) + src.substr(t.end);
    case 1:
      return src.substr(0, t.end) + " " + text(t) + src.substr(t.end);
    case 2: {
      const Token& u = toks[i + 1];
      return src.substr(0, t.pos) + text(u) + src.substr(t.end, u.pos - t.end) + text(t) +
             src.substr(u.end);
    }
    case 3: {
      std::vector<size_t> brackets;
      for (size_t k = 0; k < toks.size(); ++k) {
        if (isBracket(toks[k].tok)) brackets.push_back(k);
      }
      if (brackets.empty()) return src;
      const Token& b = toks[brackets[rng() % brackets.size()]];
      return src.substr(0, b.pos) + src.substr(b.end);
    }
    default:
      return src.substr(0, t.pos) + ":= " + src.substr(t.pos);
  }
}

TEST(GoParseDifferential, DamagedCopiesGetGofmtsVerdict) {
  std::string root = std::string(kGoRoot) + "/src";
  if (!haveGofmt() || !fs::exists(root)) GTEST_SKIP() << "gofmt or Go sources missing";
  // A fixed sample of small valid files, damaged with a fixed seed.
  std::vector<std::string> sample;
  for (const auto& path : goFiles(root)) {
    if (path.find("/testdata/") != std::string::npos || fs::file_size(path) > 16000) continue;
    sample.push_back(path);
  }
  ASSERT_GT(sample.size(), 500u);
  std::mt19937 rng(20260613);
  TempTree tmp;
  std::vector<std::string> files;
  for (int n = 0; n < 1000; ++n) {
    std::string src = readAll(sample[rng() % sample.size()]);
    files.push_back(tmp.write(fmt::format("m/{:04}.go", n), damage(src, rng)));
  }
  auto rejected = gofmtRejects(tmp.path("m"), files);
  ASSERT_GT(rejected.size(), 300u);
  EXPECT_EQ(disagreements(files, rejected), 0);
}

}  // namespace
}  // namespace tarnwick::goparse
