// Runs the decoder's fuzz target without libFuzzer: every file of the corpus directories
// given as arguments, then a fixed-seed run of random inputs built from the bytes that
// terminal sequences are made of.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (entry.is_regular_file()) {
        runFile(entry.path());
        ++files;
      }
    }
  }
  static const char kAlphabet[] = "\x1b\x1b\x1b[[[]O<;;;0123456789~uMmAZPHF\x07\\\r\n \x7f\x03";
  std::mt19937 rng(24);
  const int kRuns = 8000;
  std::string data;
  for (int run = 0; run < kRuns; ++run) {
    data.clear();
    size_t len = rng() % 96;
    for (size_t i = 0; i < len; ++i) {
      uint32_t r = rng();
      data +=
          (r & 3) == 0 ? static_cast<char>(r >> 8) : kAlphabet[(r >> 8) % (sizeof kAlphabet - 1)];
    }
    if (run % 7 == 0) data = "\x1b[200~" + data;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("replayed %d corpus files and %d random inputs\n", files, kRuns);
  return 0;
}
