// Replays every fuzz target's committed inputs under the sanitizers: the seed corpus and
// the regression inputs of faults found by fuzzing (corpus/<target>/, regressions/<target>/),
// then a fixed-seed run of small mutations of each seed. scripts/fuzz runs the same
// targets under libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz.h"
#include "support/build_paths.h"

namespace tarnwick::fuzz {

// Here a broken invariant throws Broken instead of stopping the process; run catches it and
// reports a gtest failure, so the remaining inputs are still replayed.
void Fail(const std::string& what) { throw Broken(what); }

namespace {

namespace fs = std::filesystem;

struct Named {
  const char* name;
  Target target;
};

// Each entry becomes one parameterised test named by its name, and the name also picks its corpus/
// and regressions/ subdirectories.
const Named kTargets[] = {
    {"json", FuzzJson},
    {"openai_stream", FuzzOpenAIStream},
    {"anthropic_stream", FuzzAnthropicStream},
    {"sse", FuzzSseLines},
    {"log", FuzzLogLines},
    {"goparse", FuzzGoParse},
    {"toml", FuzzToml},
    {"shell", FuzzShellWords},
    {"markdown", FuzzMarkdown},
    {"latex", FuzzLatex},
    {"dotenv", FuzzDotEnv},
    {"gitignore", FuzzGitignore},
    {"rpc", FuzzRpc},
    {"http_response", FuzzHttpResponse},
    {"ws_frame", FuzzWsFrames},
    {"http_request", FuzzHttpRequest},
    {"feishu_frame", FuzzFeishuFrame},
};

// Reads every regular file directly under dir as a (file name, bytes) pair; a missing directory
// gives an empty list.
std::vector<std::pair<std::string, std::string>> inputs(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(f), {}));
  }
  // Pairs sort by file name first, which fixes the replay order whatever order the directory
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

void run(const Named& t, const std::string& label, std::string_view data) {
  try {
    t.target(data);
  } catch (const Broken& e) {
    ADD_FAILURE() << t.name << " on " << label << ": " << e.what();
  }
}

// A few cheap mutations of one input: a flipped byte, a cut, a doubled piece.
std::string mutate(std::string s, std::mt19937& rng) {
  // An empty input becomes one random byte, so every step returns something to mutate further.
  if (s.empty()) return std::string(1, static_cast<char>(rng()));
  size_t at = rng() % s.size();
  switch (rng() % 4) {
    case 0:
      s[at] = static_cast<char>(rng());
      break;
    case 1:
      s.resize(at);
      break;
    case 2:
      // Doubles 1 to 8 bytes starting at at; substr stops at the end, so with "abc" and at 2 only
      // "c" is copied.
      s.insert(at, s.substr(at, 1 + rng() % 8));
      break;
    default:
      // Inserts one byte drawn from a short list of JSON, shell and markup syntax characters.
      s.insert(at, 1, "\"\\{}[]:,\n\0'$`;<"[rng() % 16]);
  }
  return s;
}

class Replay : public testing::TestWithParam<Named> {};

TEST_P(Replay, CorpusRegressionsAndMutations) {
  const Named& t = GetParam();
  std::string root = std::string(TW_FUZZ_DIR) + "/";
  auto corpus = inputs(root + "corpus/" + t.name);
  auto regressions = inputs(root + "regressions/" + t.name);
  // Only the seed corpus is required; a target may have no regressions directory.
  ASSERT_FALSE(corpus.empty()) << "no seed corpus for " << t.name;
  for (const auto& [name, data] : corpus) run(t, "corpus/" + name, data);
  for (const auto& [name, data] : regressions) run(t, "regressions/" + name, data);
  // The fixed seed makes every run draw the same mutations in the same order.
  std::mt19937 rng(7);
  for (const auto& [name, data] : corpus) {
    std::string s = data;
    // Mutations build on each other for 64 steps, and the chain restarts from the seed once it
    // passes 4096 bytes.
    for (int i = 0; i < 64; ++i) {
      s = mutate(s, rng);
      if (s.size() > 4096) s = data;
      // The label prints the mutated bytes, so a failing mutation can be replayed by hand.
      run(t, "a mutation of corpus/" + name + " (" + testing::PrintToString(s) + ")", s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Named>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnwick::fuzz
