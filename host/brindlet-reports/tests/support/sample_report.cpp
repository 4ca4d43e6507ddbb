#include "support/sample_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace brindlet_reports::testing {

Report minimal_report() {
  Report r;
  r.id = "0123456789abcdef";
  r.install = "fedcba98765432100123456789abcdef";
  r.at = 1'765'000'000;
  r.program = "host";
  r.version = "0.3.8";
  r.channel = "release";
  r.os = "linux";
  r.os_version = "12 (6.1.0-18-amd64)";
  r.arch = "x86_64";
  r.kind = "join_failed";
  r.reason = "not_admitted";
  return r;
}

Report with_big_stack(Report report) {
  Stack s;
  for (int i = 0; i < 32; ++i) {
    std::string name(64, 'M');
    name[0] = static_cast<char>('a' + i % 26);
    s.modules.push_back(Module{name, std::string(48, 'f')});
  }
  for (int i = 0; i < 64; ++i) s.frames.push_back(Frame{static_cast<std::uint16_t>(i % 32), ~std::uint64_t{0}});
  report.stack = std::move(s);
  return report;
}

void grow_to(Report& report, std::size_t bytes) {
  auto size = [&] { return report.to_json().size(); };
  if (!report.encoder) report.encoder = Encoder{"", "none_passed", {}};
  auto& tried = report.encoder->tried;
  // Attempts of one-letter words while a whole one still fits.
  while (tried.size() < 24) {
    tried.push_back(Attempt{"a", "b", "c"});
    if (size() > bytes) {
      tried.pop_back();
      break;
    }
  }
  // Then each word widens by what is missing, up to the word limit of 64.
  for (auto& a : tried) {
    for (std::string* word : {&a.backend, &a.codec, &a.result}) {
      const std::size_t now = size();
      if (now >= bytes) break;
      const std::size_t add = std::min<std::size_t>(bytes - now, 64 - word->size());
      word->append(add, 'x');
    }
  }
  if (report.kind == "asked" && report.note && size() < bytes) {
    // U+1F600 takes four bytes a character, so the note's 500 characters reach far.
    const std::size_t missing = bytes - size();
    for (std::size_t i = 0; i < missing / 4; ++i) report.note->append("\xF0\x9F\x98\x80");
    report.note->append(missing % 4, 'y');
  }
  ASSERT_EQ(size(), bytes);
}

}  // namespace brindlet_reports::testing
