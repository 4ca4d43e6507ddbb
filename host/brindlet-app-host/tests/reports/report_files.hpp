// Reports as the programs queue them, for the upload's and the asked reports'
// tests: valid small ones, ones of an exact JSON size, and the queue's files.
#pragma once

#include "entry/scratch.hpp"

#include <brindlet_reports/report.hpp>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace reports_test {

namespace fs = std::filesystem;
using brindlet_reports::Report;

/// A valid crash report numbered `n` (its id is `n` in 16 hex digits), made at `at`.
inline Report small_report(std::uint64_t n, std::uint64_t at) {
  Report r;
  r.id = fmt::format("{:016x}", n);
  r.install = "0123456789abcdef0123456789abcdef";
  r.at = at;
  r.program = "player";
  r.version = "0.3.8";
  r.channel = "release";
  r.os = "linux";
  r.os_version = "12 (6.1.0)";
  r.arch = "x86_64";
  r.kind = "crash";
  r.reason = "signal_11";
  return r;
}

/// A valid report whose JSON text is exactly `bytes` long (about 14,300 to
/// 16,384): full lists, and a note of four-byte characters padded with letters.
inline Report sized_report(std::uint64_t n, std::uint64_t at, std::size_t bytes) {
  Report r = small_report(n, at);
  const std::string word(64, 'w');
  const std::string text(80, 'T');
  for (int i = 0; i < 4; ++i) r.gpus.push_back({text, text, text});
  brindlet_reports::Encoder encoder{word, word, {}};
  for (int i = 0; i < 24; ++i) encoder.tried.push_back({word, word, word});
  r.encoder = encoder;
  for (int i = 0; i < 16; ++i) r.durations.steps[fmt::format("{:02d}", i) + std::string(62, 's')] = 1;
  brindlet_reports::Stack stack;
  for (int i = 0; i < 32; ++i) stack.modules.push_back({std::string(64, 'M'), std::string(48, 'a')});
  for (std::uint16_t i = 0; i < 64; ++i) stack.frames.push_back({static_cast<std::uint16_t>(i % 32), 0xffffffffffffULL});
  r.stack = stack;
  r.kind = "asked";
  r.reason = "report_a_problem";
  r.note = "n";
  const std::size_t base = r.to_json().size() - 1;
  if (bytes < base + 1) throw std::runtime_error("sized_report: too small a size");
  const std::size_t left = bytes - base;
  const std::size_t wide = std::min<std::size_t>(left / 4, 497);
  std::string note;
  for (std::size_t i = 0; i < wide; ++i) note += "\xF0\x9F\x98\x80";
  note += std::string(left - wide * 4, 'a');
  r.note = note;
  if (r.to_json().size() != bytes || r.check()) throw std::runtime_error("sized_report: not made");
  return r;
}

/// The queue file name filing gives a report.
inline std::string file_name(const Report& r) { return fmt::format("{}-{}.json", r.at, r.id); }

/// Puts `r` into `folder`'s queue as filing would; gives its path.
inline fs::path queue(const fs::path& folder, const Report& r) {
  fs::create_directories(folder / "queue");
  const auto path = folder / "queue" / file_name(r);
  entry_test::put(path, r.to_json());
  return path;
}

/// The names in `folder`'s queue, sorted.
inline std::vector<std::string> queued(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "queue", ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

/// Runs one task to its end on a fresh runtime (at most 60 s).
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(std::chrono::seconds(60));
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not end");
  }
  return result.get();
}

}  // namespace reports_test
