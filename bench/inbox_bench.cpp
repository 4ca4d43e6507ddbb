// The inbox files' two costs: keeping one durable moment (one appended line)
// beside a bare open, write and close of the same line; and a compaction of
// 10,000 kept moments beside the same file work done bare (the ack line appended,
// then the new contents written, flushed to the disk and renamed into place).
#include "brindlet_host/inbox.hpp"

#include <brindlet_model/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace bm = brindlet_model;

fs::path scratch() {
  char templ[] = "/tmp/brindlet-inbox-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) std::abort();
  return templ;
}

// A moment whose line is about 200 bytes.
brindlet_host::InboxEntry moment(std::size_t n) {
  return {std::to_string(n), "clip.ready", 1700000000000,
          bm::Value(bm::Map{{"name", bm::Value(std::string(60, 'c'))}, {"length_s", bm::Value(30)}}), true};
}

void append_bare(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::close(fd);
}

void BM_InboxAppend(benchmark::State& state) {
  const auto folder = scratch();
  auto inbox = std::move(*brindlet_host::Inbox::load_all(folder));
  // One moment, made outside the timed loop as the model hands it over.
  const auto kept = moment(1);
  for (auto _ : state) inbox->append("owner", kept);
  state.counters["line_bytes"] = static_cast<double>(brindlet_host::Inbox::append_line(moment(1)).size() + 1);
  fs::remove_all(folder);
}
BENCHMARK(BM_InboxAppend);

void BM_BareAppendOfTheSameLine(benchmark::State& state) {
  const auto folder = scratch();
  const std::string line = brindlet_host::Inbox::append_line(moment(1)) + "\n";
  for (auto _ : state) append_bare(folder / "owner.inbox", line);
  fs::remove_all(folder);
}
BENCHMARK(BM_BareAppendOfTheSameLine);

constexpr std::size_t kKept = 10'000;

// An inbox file with `kKept` + 1 kept moments and 255 dead lines: the next ack
// (one more kept moment gone, two more dead) compacts it.
std::string full_file() {
  std::string file;
  for (int i = 0; i < 255; ++i) file += "{\"seq\":1}\n";
  for (std::size_t i = 0; i <= kKept; ++i) file += brindlet_host::Inbox::append_line(moment(i)) + "\n";
  return file;
}

void BM_InboxCompaction(benchmark::State& state) {
  const auto folder = scratch();
  const std::string file = full_file();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(folder / "owner.inbox", std::ios::binary | std::ios::trunc) << file;
    auto inbox = std::move(*brindlet_host::Inbox::load_all(folder));
    state.ResumeTiming();
    inbox->ack("owner", "0");
    state.PauseTiming();
    if (inbox->dead("owner") != 0) std::abort();  // it did compact
    inbox.reset();
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_InboxCompaction)->Unit(benchmark::kMillisecond);

void BM_BareAckWriteSyncAndRenameOfTheSameBytes(benchmark::State& state) {
  const auto folder = scratch();
  const std::string file = full_file();
  std::string contents = "{\"seq\":10000}\n";
  for (std::size_t i = 1; i <= kKept; ++i) contents += brindlet_host::Inbox::append_line(moment(i)) + "\n";
  const fs::path path = folder / "owner.inbox";
  const fs::path temporary = folder / ".owner.inbox.tmp";
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    state.ResumeTiming();
    append_bare(path, "{\"ack\":\"0\"}\n");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) std::abort();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_BareAckWriteSyncAndRenameOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
