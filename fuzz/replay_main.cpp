// Replays a fuzz target's inputs without libFuzzer, so the sanitized test tree
// builds every target with the compiler of the tests and runs it under ctest.
//
//   <target>-replay <file or folder>...
//   <binary of several targets> <target> <file or folder>...
//
// Each file is fed once, in name order within a folder; a folder that does not
// exist is passed over (a target may have no regression inputs yet). The empty
// input is fed first, as every target must take it. A crash or a sanitizer report
// fails the run; otherwise it prints how many inputs it fed and exits 0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef BRINDLET_FUZZ_BATCH
#include <cstring>

#include "replay_batch.hpp"
#else
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
#endif

namespace {

using OneInput = int (*)(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int feed(OneInput one_input, const std::vector<std::uint8_t>& bytes) {
  // A copy of exactly the input's size, as libFuzzer hands it: a read past its end
  // is caught, and even the empty input has a pointer of its own, never null.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  return one_input(exact.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int first = 1;
#ifdef BRINDLET_FUZZ_BATCH
  OneInput one_input = nullptr;
  for (std::size_t t = 0; argc > 1 && t < brindlet_fuzz_target_count; ++t) {
    if (std::strcmp(brindlet_fuzz_targets[t].name, argv[1]) == 0) one_input = brindlet_fuzz_targets[t].one_input;
  }
  if (one_input == nullptr) {
    std::fprintf(stderr, "replay: name one of the targets this binary holds first:");
    for (std::size_t t = 0; t < brindlet_fuzz_target_count; ++t) std::fprintf(stderr, " %s", brindlet_fuzz_targets[t].name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  first = 2;
#else
  const OneInput one_input = &LLVMFuzzerTestOneInput;
#endif
  std::vector<fs::path> inputs;
  for (int i = first; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else if (fs::exists(arg, ec)) {
      std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
      return 2;
    }
  }

  feed(one_input, {});
  for (const auto& path : inputs) {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    // Named before it is fed: a crash's report then says which input it was.
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    std::fflush(stderr);
    feed(one_input, read_all(path));
  }
  std::printf("replay: fed %zu inputs and the empty one\n", inputs.size());
  return 0;
}
