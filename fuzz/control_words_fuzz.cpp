// Whole lines as the stdin reader meets them. Nothing may crash; a line that
// is blank gives nothing; every other line gives either a command or exactly
// "unknown stdin command: " followed by the line trimmed of white space; the
// word operations agree: `nth_word` n gives the n-th word of `words`, and
// skipping every word leaves none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/control_stdin.hpp"

using namespace brindlet_player;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!brindlet_model::utf8::valid(line)) return 0;  // the reader stops at such a line
  const auto trimmed = brindlet_model::utf8::trim_space(line);
  const auto answer = ControlStdin::answer(line);
  if (answer.command && answer.error) std::abort();
  if (trimmed.empty()) {
    if (answer.command || answer.error) std::abort();
  } else {
    if (!answer.command && !answer.error) std::abort();
    if (answer.error && *answer.error != "unknown stdin command: " + std::string(trimmed)) std::abort();
  }
  if (ControlStdin::raw_line(line) != trimmed) std::abort();

  const auto all = ControlStdin::words(ControlStdin::Words(line));
  for (const auto word : all) {
    if (word.empty() || brindlet_model::utf8::trim_space(word) != word) std::abort();
  }
  for (std::size_t n = 0; n <= all.size(); ++n) {
    ControlStdin::Words it(line);
    const auto word = ControlStdin::nth_word(it, n);
    if (n < all.size() ? (!word || *word != all[n]) : word.has_value()) std::abort();
  }
  ControlStdin::Words skipped(line);
  skipped.owed = all.size();
  if (!ControlStdin::words(skipped).empty()) std::abort();
  return 0;
}
