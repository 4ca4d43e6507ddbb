// The settings file's writer: the record in file order, two spaces per level.
#include "brindlet_app_host/store/settings.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::store {
namespace {

// Writes the settings record as indented JSON text, appended piece by piece to one string. Each
// key or list item first opens its own line through begin_item, and the value follows on that
// line. The depth and a single first-item flag are shared by all of this, so each open needs its
// close, and a value in an object must come straight after its key. Absent settings are written as
// null, so the keys of the record are present in every file.
class PrettyWriter {
 public:
  std::string out;

  // A member or element opens a line of its own at the current depth.
  void begin_item() {
    // The comma belongs to the item before, so it is written only once another item follows; that
    // way none trails after the last.
    out += first_ ? "\n" : ",\n";
    first_ = false;
    out.append(depth_ * 2, ' ');
  }
  void key(std::string_view k) {
    begin_item();
    quoted(k);
    out += ": ";
  }
  void open(char bracket) {
    out += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    // An empty container closes on the line it was opened on, as [] or {}.
    if (!first_) {
      out += '\n';
      out.append(depth_ * 2, ' ');
    }
    // The closed container was itself an item of its parent, so the next item there needs a comma.
    // That is why one flag does for all levels.
    first_ = false;
    out += bracket;
  }

  void null() { out += "null"; }
  void flag(bool v) { out += v ? "true" : "false"; }
  void whole(std::int64_t v) { out += fmt::format("{}", v); }
  // Escapes what JSON forbids inside a string: quotes, backslashes and control characters. Other
  // bytes pass unchanged, so UTF-8 text stays readable.
  void quoted(std::string_view s) {
    out += '"';
    for (char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20)
            out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
          else
            out += c;
      }
    }
    out += '"';
  }
  void texts(const std::vector<std::string>& list) {
    open('[');
    for (const std::string& s : list) {
      begin_item();
      quoted(s);
    }
    close(']');
  }
  void size(const StoredSize& s) {
    open('{');
    key("width");
    whole(s.width);
    key("height");
    whole(s.height);
    close('}');
  }

  // Writes only the value, so the key must already be out; the opt_ helpers below do both.
  template <typename T, typename Write>
  void optional(const std::optional<T>& v, Write write) {
    if (v)
      write(*v);
    else
      null();
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    optional(v, [this](const std::string& s) { quoted(s); });
  }
  void opt_flag(std::string_view k, const std::optional<bool>& v) {
    key(k);
    optional(v, [this](bool b) { flag(b); });
  }
  void opt_whole(std::string_view k, const std::optional<std::int64_t>& v) {
    key(k);
    optional(v, [this](std::int64_t n) { whole(n); });
  }

 private:
  std::size_t depth_ = 0;
  // True while the innermost open container has no item yet.
  bool first_ = true;
};

}  // namespace

// The keys must be those the reader's table knows, since the reader ignores unknown ones and a
// misspelt key would lose its setting on the next load. best_picture_lines is left out on purpose
// of the format: upgrade has replaced it with best_picture.
std::string render_settings(const Stored& s) {
  PrettyWriter w;
  w.open('{');
  w.key("format");
  w.quoted(s.format);
  w.key("v");
  w.whole(s.v);
  w.opt_text("name", s.name);
  w.opt_text("scope", s.scope);
  w.opt_text("sign_mode", s.sign_mode);
  w.opt_flag("send_sound", s.send_sound);
  w.opt_flag("clipboard", s.clipboard);
  w.key("person_clipboard");
  w.open('{');
  // The fixed order makes equal records give equal text.
  for (const auto& [id, on] : s.person_clipboard) {  // std::map: ascending byte order
    w.key(id);
    w.flag(on);
  }
  w.close('}');
  w.key("best_picture");
  w.optional(s.best_picture, [&](const StoredSize& size) { w.size(size); });
  w.opt_whole("best_picture_fps", s.best_picture_fps);
  w.opt_whole("bandwidth_kbps", s.bandwidth_kbps);
  w.opt_flag("one_person_plays", s.one_person_plays);
  w.opt_flag("hdr", s.hdr);
  w.opt_flag("full_colour", s.full_colour);
  w.opt_whole("idle_minutes", s.idle_minutes);
  w.opt_flag("owner_input_first", s.owner_input_first);
  w.opt_text("reach", s.reach);
  w.opt_flag("show_sign_to_watchers", s.show_sign_to_watchers);
  w.opt_flag("show_playing", s.show_playing);
  w.opt_flag("update_by_itself", s.update_by_itself);
  w.opt_flag("problem_reports", s.problem_reports);
  w.opt_text("this_window", s.this_window);
  w.key("source");
  w.optional(s.source, [&](const StoredSource& src) {
    w.open('{');
    w.key("kind");
    w.quoted(src.kind);
    w.key("id");
    w.quoted(src.id);
    w.close('}');
  });
  w.key("sound");
  // The apps are written for every mode, as an empty list where there are none.
  w.optional(s.sound, [&](const StoredSound& sound) {
    w.open('{');
    w.key("mode");
    w.quoted(sound.mode);
    w.key("apps");
    w.texts(sound.apps);
    w.close('}');
  });
  w.opt_text("imported_from", s.imported_from);
  w.key("rewind");
  w.optional(s.rewind, [&](const StoredRewind& r) {
    w.open('{');
    w.key("on");
    w.flag(r.on);
    w.key("length_s");
    w.whole(r.length_s);
    w.key("size");
    w.optional(r.size, [&](const StoredSize& size) { w.size(size); });
    w.key("before_joined");
    w.quoted(r.before_joined);
    w.key("clips");
    w.flag(r.clips);
    w.key("never_recorded");
    w.texts(r.never_recorded);
    w.key("recording");
    w.flag(r.recording);
    w.key("first_on_told");
    w.flag(r.first_on_told);
    w.key("save_to_disk");
    w.flag(r.save_to_disk);
    w.key("folder");
    w.quoted(r.folder);
    w.close('}');
  });
  w.opt_flag("marks_show", s.marks_show);
  w.opt_text("marks_fade", s.marks_fade);
  w.opt_flag("talk_through", s.talk_through);
  w.opt_text("voice_plays_into", s.voice_plays_into);
  w.close('}');
  // A member of a local is not moved by itself on return, so without the move the whole text would
  // be copied.
  return std::move(w.out);
}

}  // namespace brindlet_app_host::store
