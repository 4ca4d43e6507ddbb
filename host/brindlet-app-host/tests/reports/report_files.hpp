// Reports as the programs queue them, for the upload's and the asked reports'
// tests: valid small ones, ones of an exact JSON size, and the queue's files,
// made with the reports component's own samples.
#pragma once

#include "entry/scratch.hpp"
#include "http/fake_service.hpp"
#include "support/sample_report.hpp"

#include <brindlet_reports/report.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace reports_test {

namespace fs = std::filesystem;
using brindlet_reports::Report;

/// A valid report numbered `n` (its id is `n` in 16 hex digits), made at `at`.
inline Report small_report(std::uint64_t n, std::uint64_t at) {
  Report r = brindlet_reports::testing::minimal_report();
  r.id = fmt::format("{:016x}", n);
  r.at = at;
  return r;
}

/// A valid asked report whose JSON text is exactly `bytes` long (up to 16384):
/// every list at its limit, then grown through the encoder and the note.
inline Report sized_report(std::uint64_t n, std::uint64_t at, std::size_t bytes) {
  Report r = brindlet_reports::testing::with_big_stack(small_report(n, at));
  for (int i = 0; i < 4; ++i) r.gpus.push_back({std::string(80, 'V'), std::string(80, 'M'), std::string(80, 'D')});
  for (int i = 0; i < 16; ++i) r.durations.steps[fmt::format("{:02d}", i) + std::string(62, 's')] = 1;
  r.kind = "asked";
  r.reason = "report_a_problem";
  r.note = "n";
  brindlet_reports::testing::grow_to(r, bytes);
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

/// Runs one task to its end on a fresh runtime.
using http_test::run;

}  // namespace reports_test
