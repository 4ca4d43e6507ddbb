// `Report::check` and the field checks it is built from.
#include "brindlet_reports/report.hpp"

#include <algorithm>
#include <optional>

namespace brindlet_reports {

namespace {

bool is_lower_digit_or_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Uppercase letters and spaces are left out, so "linux-6.1" passes as a word while "Linux 6" does
// not.
bool is_word_char(char c) { return is_lower_digit_or_letter(c) || c == '.' || c == '_' || c == '+' || c == '-'; }

bool is_short_text_char(char c) {
  if (is_lower_digit_or_letter(c) || is_upper(c)) return true;
  switch (c) {
    case ' ': case '#': case '(': case ')': case '+': case ',': case '-': case '.': case '/': case '_': return true;
    default: return false;
  }
}

// Bounds are inclusive and count hex digits, not bytes. With `min` 0 an empty text passes, which
// is how a module without an id gets through.
bool is_hex_of(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::ranges::all_of(text, is_lower_hex);
}

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::ranges::find(list, text) != std::end(list);
}

bool is_module_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return is_lower_digit_or_letter(c) || is_upper(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

// The next scalar value of valid UTF-8 at `i` (advancing it), or nothing for an
// invalid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  // The caller must keep `i` below `s.size()`. On failure `i` stays where it was, so a caller has
  // to stop rather than loop again.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t least = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, value = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last continuation byte sits at `i + extra`, so that index must lie inside the text before
  // the loop reads it.
  if (i + extra >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // `least` catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
  // reach.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return value;
}

// Unicode's White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Text must hold 1 to 64 characters; the empty string fails here but passes `is_short_text`.
bool is_word(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, is_word_char);
}

bool is_short_text(std::string_view text) { return text.size() <= 80 && std::ranges::all_of(text, is_short_text_char); }

// The sense is reversed from the other checks: an absent or valid word gives nothing, and a bad
// one gives the field name "step", whatever field was passed in.
std::optional<std::string> is_optional_word(const std::optional<std::string>& text) {
  if (!text || is_word(*text)) return std::nullopt;
  return std::string("step");
}

// Accepts a relative "file:line" such as "src/a.cpp:12", at most 120 bytes long, with both sides
// of the colon present.
bool is_frame_location(std::string_view text) {
  if (text.size() > 120) return false;
  // Splitting at the last colon leaves an earlier one in the file part, where the character test
  // refuses it: "a:b:3" fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const auto file = text.substr(0, colon);
  const auto line = text.substr(colon + 1);
  if (!std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; })) return false;
  const bool file_chars = std::ranges::all_of(file, [](char c) {
    return is_lower_digit_or_letter(c) || is_upper(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
  // Absolute paths are refused, and so is ".." anywhere, even inside a name like "a..b".
  return file_chars && !text.starts_with('/') && file.find("..") == std::string_view::npos;
}

// Needs valid UTF-8 with at least one character that is not white space, so an empty or blank note
// fails.
bool is_note(std::string_view text) {
  std::size_t count = 0;
  bool something = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_scalar(text, i);
    if (!c) return false;
    // Tab and newline are the only control characters let through; a carriage return, DEL or 0x80
    // to 0x9F fails the note.
    if ((*c < 0x20 && *c != 0x09 && *c != 0x0A) || (*c >= 0x7F && *c <= 0x9F)) return false;
    // The limit counts scalar values, not bytes, so 500 four-byte characters (2000 bytes) still
    // fit.
    if (++count > 500) return false;
    if (!is_white(*c)) something = true;
  }
  return something;
}

// Returns the name of the first field that breaks a rule, or nothing when the report passes.
// Fields are tested in a fixed order, so a report with several bad fields names just the earliest.
std::optional<std::string> Report::check() const {
  auto name = [](const char* n) { return std::optional<std::string>(n); };
  if (v != 1) return name("v");
  if (!is_hex_of(id, 16, 32)) return name("id");
  if (!is_hex_of(install, 16, 32)) return name("install");
  if (!one_of(program, kProgramWords)) return name("program");
  if (!is_word(version)) return name("version");
  if (!is_word(channel)) return name("channel");
  if (!is_word(os)) return name("os");
  if (!is_short_text(os_version)) return name("os_version");
  if (!is_word(arch)) return name("arch");
  if (gpus.size() > 4 || !std::ranges::all_of(gpus, [](const Gpu& g) {
        return is_short_text(g.vendor) && is_short_text(g.model) && is_short_text(g.driver);
      })) {
    return name("gpus");
  }
  if (displays.size() > 8 || !std::ranges::all_of(displays, [](const Display& d) {
        return d.w <= 100000 && d.h <= 100000 && d.hz <= 2000;
      })) {
    return name("displays");
  }
  if (encoder) {
    // `chosen` may be empty, but `why` may not, and each attempt needs all three of its words.
    const bool ok = (encoder->chosen.empty() || is_word(encoder->chosen)) && is_word(encoder->why) &&
                    encoder->tried.size() <= 24 && std::ranges::all_of(encoder->tried, [](const Attempt& a) {
                      return is_word(a.backend) && is_word(a.codec) && is_word(a.result);
                    });
    if (!ok) return name("encoder");
  }
  if (!one_of(kind, kKindWords)) return name("kind");
  if (!is_word(reason)) return name("reason");
  if (auto bad = is_optional_word(step)) return bad;
  if (path && !one_of(*path, kPathWords)) return name("path");
  // Only the step names and their number are checked here, not the values stored with them.
  if (durations.steps.size() > 16 ||
      !std::ranges::all_of(durations.steps, [](const auto& entry) { return is_word(entry.first); })) {
    return name("durations");
  }
  if (stack) {
    const auto modules = stack->modules.size();
    // Every frame's `m` is an index into `modules`, so it must be below the module count; frames
    // with an empty module list therefore fail.
    const bool ok = stack->frames.size() <= 64 && modules <= 32 &&
                    std::ranges::all_of(stack->frames, [&](const Frame& f) { return f.m < modules; }) &&
                    std::ranges::all_of(stack->modules, [](const Module& m) {
                      return is_module_name(m.name) && is_hex_of(m.id, 0, 48);
                    }) &&
                    (!stack->at || is_frame_location(*stack->at));
    if (!ok) return name("stack");
  }
  // A note and the kind "asked" go together: that kind requires a valid note and the reason
  // "report_a_problem", and any other kind must carry no note. A wrong reason is also answered
  // with "note".
  if (kind == "asked") {
    if (!note || !is_note(*note) || reason != "report_a_problem") return name("note");
  } else if (note) {
    return name("note");
  }
  // The size is measured on the serialized report, so this runs last, after the cheaper field
  // checks have passed.
  if (to_json().size() > kMaxReportBytes) return name("size");
  return std::nullopt;
}

}  // namespace brindlet_reports
