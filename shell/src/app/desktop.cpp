/*
 * Does the shell's work on the desktop: opens web addresses, fills the clipboard, saves and
 * reveals files, and lets the user pick a folder. Each of these actions asks `journey::evidence`
 * before it touches the desktop; when that answers, the result goes under the evidence folder or
 * the action just counts as done, and no window or program opens. Otherwise the work goes to GTK
 * and GIO, and the file chooser and the file manager call hold the caller until they end. Address
 * checks, save names and path conversion share one strict UTF-8 reader, `next_code_point`.
 */
#include "brindlet_shell/app/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <system_error>

#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/journey.hpp"

namespace brindlet_shell::app {

namespace {

/// The next code point of `text` from `at`, moving `at` past it; none for a
/// byte sequence that is not UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // The cast keeps bytes from 0x80 up positive, which the comparisons below need. `at` must be
  // inside `text`: the lead byte is read without a check, and the callers' loops guarantee it.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // `least` is the smallest code point that needs this many bytes; anything below it is an
  // overlong form. The bytes C0 80 give 0, which is under 0x80, and are refused.
  char32_t cp = 0, least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(at + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // `at` moves only on success. After a failure it still points at the lead byte, so a caller must
  // step over that byte itself or its loop would not end.
  at += length;
  return cp;
}

/// White space and control characters, which an address to open may not hold.
bool blank_or_control(char32_t c) {
  // The first range includes the zero byte. That matters to `open_url`, which passes the address
  // on as a C string that would end there.
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool write_whole(const std::filesystem::path& target, std::string_view content) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing before the test brings out errors of buffered writes, such as a full disk; the
  // destructor would swallow them.
  out.flush();
  return static_cast<bool>(out);
}

/// A modal file chooser; the chosen path, or none when cancelled.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action, const char* title,
                                                 const char* accept, const std::optional<std::string>& name,
                                                 const std::optional<std::string>& folder) {
  // GTK cannot build a dialog without a display, so callers see the same answer as for a cancelled
  // one.
  if (!gdk_display_get_default()) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (name) gtk_file_chooser_set_current_name(chooser, name->c_str());
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  std::optional<std::filesystem::path> chosen;
  // This runs a nested main loop, so other events of the shell may be handled before the call
  // returns.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

/// Asks the desktop's file manager to show `path` selected; false when no
/// file manager answers on the session bus.
bool show_in_file_manager(const std::filesystem::path& path) {
  // GLib wants the error pointer null on entry. It still is at the second call below, because a
  // failed first call returns before it.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  // The `^as` format reads the array up to its null entry, so that entry must stay.
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool launch_uri(const char* uri) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

}  // namespace

bool openable_url(std::string_view url) {
  if (url.size() > kMaxOpenBytes) return false;
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  for (std::size_t at = 0; at < url.size();) {
    const auto c = next_code_point(url, at);
    if (!c || blank_or_control(*c)) return false;
  }
  return true;
}

// None means success; a text is the word for what went wrong. The address check comes before the
// journey's answer, so a journey gets the same "not_openable" for an address that fails it.
std::optional<std::string> open_url(std::string_view url) {
  if (!openable_url(url)) return "not_openable";
  if (journey::evidence("open", url)) return std::nullopt;
  const std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return "not_openable";
  if (!launch_uri(text.c_str())) return "open";
  return std::nullopt;
}

// `open_url` answers none on success, hence the negation.
bool open_outside(ShellApp&, std::string_view url) { return !open_url(url); }

bool clipboard_write(const std::string& text) {
  if (auto dir = journey::evidence("clipboard", text)) return write_whole(*dir / "clipboard.txt", text);
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  // The length is given in bytes, so GTK does not have to look for the end of the text.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // A clipboard manager, when the desktop runs one, keeps the text after the shell ends.
  gtk_clipboard_store(clipboard);
  return true;
}

// Takes path separators, colons and zero bytes out of a proposed name and cuts it to
// `kMaxSaveNameChars` characters: "a/b:c.txt" becomes "abc.txt".
std::string clean_save_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size() && chars < kMaxSaveNameChars;) {
    const std::size_t begin = at;
    const auto c = next_code_point(name, at);
    if (!c) {
      // A byte that is not UTF-8 counts as one character of its own.
      ++at;
    } else if (*c == '/' || *c == ':' || *c == '\\' || *c == 0) {
      // `at` is already past the character, so the loop goes on. Skipping the count below means
      // that dropped characters do not use up the limit.
      continue;
    }
    out.append(name.substr(begin, at - begin));
    ++chars;
  }
  return out;
}

// Strict decoding: text without its padding, with line breaks or with any other foreign character
// gives none, while empty text gives an empty string. "TWE=" gives "Ma".
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[static_cast<std::size_t>(k)] = 0;
      } else {
        // Once a "=" was seen, only another "=" may follow, so "TQ=A" is refused.
        if (pad > 0) return std::nullopt;
        v[static_cast<std::size_t>(k)] = value(c);
        if (v[static_cast<std::size_t>(k)] < 0) return std::nullopt;
      }
    }
    // Four values of six bits make three bytes, the first one in the highest bits. "TWE=" makes
    // 0x4D6100.
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits the padding stands for must be zero: one text per content.
    if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    // "TWF=" makes 0x4D6140; its low byte is not zero, so it is refused instead of being a second
    // spelling of "Ma".
    if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// File names on Linux are bytes of any kind, but the result is always valid UTF-8. A path with
// broken bytes comes out changed, so the result may no longer name the file.
std::string path_value(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t begin = at;
    if (next_code_point(bytes, at)) {
      out.append(bytes, begin, at - begin);
    } else {
      // Only one byte is given up, so valid characters right behind a broken byte are kept.
      at = begin + 1;
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

// Ends in one of three ways: the path written, `Cancelled`, or the word "write" for a failed
// write.
SaveOutcome save_file(std::string_view name, std::string_view content) {
  const std::string cleaned = clean_save_name(name);
  std::filesystem::path target;
  if (auto dir = journey::evidence("save_file", cleaned)) {
    std::error_code ignored;
    // A failure here needs no handling of its own: the write below then fails and reports it.
    std::filesystem::create_directories(*dir / "saved", ignored);
    target = *dir / "saved" / cleaned;
  } else {
    auto chosen = run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", "_Save", cleaned, std::nullopt);
    if (!chosen) return Cancelled{};
    // The cleaned name was only a suggestion to the dialog; the path the user settles on is taken
    // as it is.
    target = std::move(*chosen);
  }
  if (!write_whole(target, content)) return std::string("write");
  return target;
}

std::optional<std::string> reveal_file(const std::filesystem::path& path) {
  struct stat st {};
  // `lstat` does not follow links, so a link whose target is gone can still be revealed.
  if (::lstat(path.c_str(), &st) != 0) return "not_found";
  if (journey::evidence("reveal", path_value(path))) return std::nullopt;
  if (!show_in_file_manager(path)) {
    // A file URI needs an absolute path. A relative `path` therefore fails in
    // `show_in_file_manager` and ends up here, where its folder is opened without a selection.
    const auto folder = std::filesystem::absolute(path).parent_path();
    if (gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr)) {
      (void)launch_uri(uri);
      g_free(uri);
    }
  }
  // None says that the path existed, not that a window appeared: the fallback's result is dropped.
  return std::nullopt;
}

std::optional<std::filesystem::path> choose_folder(const std::optional<std::string>& current,
                                                   const std::optional<std::string>& title) {
  if (auto dir = journey::evidence("choose_folder", title.value_or(""))) {
    // The process id gives each running shell a folder of its own; repeated calls in one shell
    // answer the same folder.
    const auto folder = *dir / "folders" / std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
  }
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title ? title->c_str() : "Choose a folder", "_Choose",
                     std::nullopt, current);
}

}  // namespace brindlet_shell::app
