// The reader of an application's Info.plist: one string of its top dictionary.
#include "brindlet_update/bundle.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <cstdint>

namespace brindlet_update {

namespace {

// A cursor over the XML text of a property list. Every step answers false on a
// text it does not understand; the reader then answers nothing.
class PlistCursor {
 public:
  // Keeps only a view, so the text must outlive the cursor and every tag name taken from it.
  explicit PlistCursor(std::string_view text) : s_(text) {}

  bool at_end() const { return at_ >= s_.size(); }

  // White space, comments, processing instructions and the document type.
  bool skip_misc() {
    // Loops because blanks, comments and instructions may follow one another in any order; it
    // stops at the first thing that is none of these, or at the end of the text.
    while (true) {
      while (!at_end() && text::is_blank(s_[at_])) ++at_;
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts("<!DOCTYPE")) {
        if (!skip_past(">")) return false;
      } else {
        return true;
      }
    }
  }

  bool starts(std::string_view prefix) const { return s_.substr(at_).starts_with(prefix); }

  // Searches from the cursor and leaves it just behind `end`; when `end` is not found the cursor
  // stays where it was.
  bool skip_past(std::string_view end) {
    const auto found = s_.find(end, at_);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  // One tag: its name, whether it closes ("</x>") and whether it is empty
  // ("<x/>"). Attributes are skipped.
  struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;
  };
  std::optional<Tag> tag() {
    // Comments, declarations and instructions are not tags. A caller that allows them has to skip
    // them first, so one standing between a string's text and its closing tag makes the whole
    // lookup answer nothing.
    if (!starts("<") || starts("<!") || starts("<?")) return std::nullopt;
    const auto end = s_.find('>', at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inside = s_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    Tag out;
    if (inside.starts_with('/')) {
      out.closing = true;
      inside.remove_prefix(1);
    }
    if (inside.ends_with('/')) {
      out.empty = true;
      inside.remove_suffix(1);
    }
    std::size_t n = 0;
    while (n < inside.size() && !text::is_blank(inside[n])) ++n;
    out.name = inside.substr(0, n);
    // Refuses a tag without a name, such as "</>", and one that both closes and is empty, such as
    // "</x/>".
    if (out.name.empty() || (out.closing && out.empty)) return std::nullopt;
    return out;
  }

  // The character data up to the next "<", entities decoded.
  std::optional<std::string> characters() {
    const auto end = s_.find('<', at_);
    if (end == std::string_view::npos) return std::nullopt;
    auto decoded = decode(s_.substr(at_, end - at_));
    at_ = end;
    return decoded;
  }

  // Skips one whole value whose opening tag was just read.
  bool skip_value(const Tag& open) {
    if (open.empty) return true;
    int depth = 1;
    while (depth > 0) {
      const auto next = s_.find('<', at_);
      if (next == std::string_view::npos) return false;
      at_ = next;
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
        continue;
      }
      auto inner = tag();
      if (!inner) return false;
      if (inner->closing) {
        --depth;
      } else if (!inner->empty) {
        ++depth;
      }
    }
    return true;
  }

 private:
  // Decodes in a single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;" and
  // not "<". An unknown entity, or an "&" without a later ";", refuses the whole text.
  static std::optional<std::string> decode(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
      const auto amp = raw.find('&');
      out.append(raw.substr(0, amp));
      if (amp == std::string_view::npos) break;
      raw.remove_prefix(amp + 1);
      const auto semi = raw.find(';');
      if (semi == std::string_view::npos) return std::nullopt;
      const std::string_view name = raw.substr(0, semi);
      raw.remove_prefix(semi + 1);
      if (name == "amp") {
        out.push_back('&');
      } else if (name == "lt") {
        out.push_back('<');
      } else if (name == "gt") {
        out.push_back('>');
      } else if (name == "quot") {
        out.push_back('"');
      } else if (name == "apos") {
        out.push_back('\'');
      } else if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits at most keep the sum within 32 bits: the largest values are 0xFFFFFFFF in
        // hex and 99999999 in decimal. "#x41" gives 4 * 16 + 1 = 65, the letter A.
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        std::uint32_t cp = 0;
        for (const char c : digits) {
          const int d = hex ? text::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
          if (d < 0) return std::nullopt;
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // Zero, values above the last Unicode code point and surrogate halves are not characters
        // that may be encoded as UTF-8.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        utf8::append(out, cp);
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  std::string_view s_;
  // Never passes the end of the text, which `starts` relies on, since `substr` throws for a
  // position beyond the size.
  std::size_t at_ = 0;
};

}  // namespace

// Walks the pairs of the top dictionary in order and stops at the first match, so nothing behind
// it is checked. A key inside a nested dictionary is not found, because values that do not match
// are skipped whole.
std::optional<std::string> plist_value(std::string_view plist, std::string_view key) {
  PlistCursor c(plist);
  if (!c.skip_misc()) return std::nullopt;
  auto root = c.tag();
  if (!root || root->name != "plist" || root->closing || root->empty) return std::nullopt;
  if (!c.skip_misc()) return std::nullopt;
  auto dict = c.tag();
  if (!dict || dict->name != "dict" || dict->closing) return std::nullopt;
  if (dict->empty) return std::nullopt;
  while (true) {
    if (!c.skip_misc()) return std::nullopt;
    auto open = c.tag();
    if (!open) return std::nullopt;
    if (open->closing && open->name == "dict") return std::nullopt;  // the key is not there
    if (open->closing || open->empty || open->name != "key") return std::nullopt;
    auto name = c.characters();
    auto close = name ? c.tag() : std::nullopt;
    if (!close || !close->closing || close->name != "key") return std::nullopt;
    if (!c.skip_misc()) return std::nullopt;
    auto value = c.tag();
    if (!value || value->closing) return std::nullopt;
    if (*name == key) {
      // A matching key whose value is of another type ends the search with nothing; later pairs
      // are not tried.
      if (value->name != "string") return std::nullopt;
      // An empty element is a found value, and so differs from the nothing given for a missing
      // key.
      if (value->empty) return std::string();
      auto chars = c.characters();
      auto end = chars ? c.tag() : std::nullopt;
      if (!end || !end->closing || end->name != "string") return std::nullopt;
      return std::string(text::trimmed(*chars));
    }
    if (!c.skip_value(*value)) return std::nullopt;
  }
}

}  // namespace brindlet_update
