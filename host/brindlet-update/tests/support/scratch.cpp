#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

namespace update_test {

namespace {
// Each folder is new even within one process: a program an earlier test started
// detached (a shell the applier restarts) can still be writing into that test's
// folder after the test ended, and must not write into the next one's.
std::string next_folder_name(std::string_view label) {
  static std::atomic<unsigned> made{0};
  return std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}
}  // namespace

Scratch::Scratch(std::string_view label)
    : path_(std::filesystem::path(::testing::TempDir()) / next_folder_name(label)) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace update_test
