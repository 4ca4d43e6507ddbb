#include "support/bundles.hpp"

#include "support/scratch.hpp"

#include <brindlet_update/bundle.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace update_test {

namespace fs = std::filesystem;

// Works in two passes: libarchive writes the archive, then the finished bytes are patched for
// entries it cannot express. Throws when the file cannot be opened or an entry's header is not
// accepted.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ZipEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written, as the data that follows is held
        // to it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ZipEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case ZipEntry::Kind::device:
        // The zip writer keeps no devices: written as an empty file, and its
        // mode turned into a character device's in the central directory below.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, 0);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      archive_entry_free(entry);
      archive_write_free(a);
      throw std::runtime_error("cannot add " + e.name);
    }
    // Links carry their target in the header, so only files have data to write.
    if (e.kind == ZipEntry::Kind::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Read only after the close, which is what writes the central directory searched below.
  std::string bytes = slurp(path);
  for (const auto& e : entries) {
    if (e.kind != ZipEntry::Kind::device) continue;
    // "PK\x01\x02" opens a central directory record of 46 fixed bytes followed by the name; the
    // bound keeps the fixed fields read below inside the buffer.
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos && at + 46 <= bytes.size();
         at = bytes.find("PK\x01\x02", at + 4)) {
      // The name length is two bytes, low one first. The casts stop a byte above 0x7F from being
      // sign-extended where char is signed.
      const std::size_t name_length = static_cast<std::uint8_t>(bytes[at + 28]) |
                                      (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 29])) << 8);
      if (bytes.compare(at + 46, name_length, e.name) != 0) continue;
      // The upper 16 bits of the external attributes hold the Unix mode. S_IFCHR | 0666 is 0x21B6,
      // so bytes 38 to 41 become 00 00 B6 21.
      const std::uint32_t attributes = static_cast<std::uint32_t>(S_IFCHR | 0666) << 16;
      for (int i = 0; i < 4; ++i) bytes[at + 38 + i] = static_cast<char>((attributes >> (8 * i)) & 0xFF);
    }
  }
  put(path, bytes);
}

// Both arguments go in unescaped, so they must hold no XML markup characters.
std::string info_plist(std::string_view identifier, std::string_view version) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      << "<plist version=\"1.0\">\n<dict>\n"
      << "\t<key>CFBundleExecutable</key>\n\t<string>brindlet</string>\n"
      << "\t<key>CFBundleIdentifier</key>\n\t<string>" << identifier << "</string>\n"
      << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << version << "</string>\n"
      << "</dict>\n</plist>\n";
  return out.str();
}

// The mode picks what happens after logging: "confirm" reports a launch and stays, "never" stays
// without reporting, and any other word exits at once with 0. The variables are expanded when the
// script runs, so whoever starts it must set them.
std::string stub_host(std::string_view tag, std::string_view mode) {
  std::ostringstream out;
  out << "#!/bin/sh\n"
      << "echo \"" << tag << " $$\" >> \"$STUB_LOG\"\n";
  if (mode == "confirm") {
    // The file is written under another name and then moved, so a reader never finds shell.launch
    // half written. exec keeps the process id, so the logged one is that of the sleep.
    out << "sleep 0.2\n"
        << "printf '{\"pid\": %d}' $$ > \"$STUB_DATA/launch.tmp\"\n"
        << "mv \"$STUB_DATA/launch.tmp\" \"$STUB_DATA/shell.launch\"\n"
        << "exec sleep 120\n";
  } else if (mode == "never") {
    out << "exec sleep 120\n";
  } else {
    out << "exit 0\n";
  }
  return out.str();
}

// Logs its arguments without a process id, so kill_logged and logged_tags cannot read this log.
std::string stub_shell() { return "#!/bin/sh\necho \"shell $*\" >> \"$SHELL_LOG\"\n"; }

// Folders come before what they hold. The host's tag is fixed to "new", which tells its starts
// from those of a bundle made under another tag.
std::vector<ZipEntry> bundle_entries(std::string_view name, std::string_view identifier, std::string_view version,
                                     std::string_view host_mode) {
  const std::string top(name);
  return {
      {top + "/", ZipEntry::Kind::folder, "", 0755},
      {top + "/bin/", ZipEntry::Kind::folder, "", 0755},
      {top + "/bin/brindlet", ZipEntry::Kind::file, stub_host("new", host_mode), 0755},
      {top + "/bin/brindlet-shell", ZipEntry::Kind::file, stub_shell(), 0755},
      {top + "/share/", ZipEntry::Kind::folder, "", 0755},
      {top + "/share/install.json", ZipEntry::Kind::file, brindlet_update::identity_text(identifier, version), 0644},
  };
}

// Lays out on disk what bundle_entries describes, but with a tag of the caller's choice.
void make_bundle(const fs::path& bundle, std::string_view identifier, std::string_view version, std::string_view tag,
                 std::string_view host_mode) {
  fs::create_directories(bundle / "bin");
  fs::create_directories(bundle / "share");
  put(bundle / "share" / "install.json", brindlet_update::identity_text(identifier, version));
  put(bundle / "bin" / "brindlet", stub_host(tag, host_mode));
  put(bundle / "bin" / "brindlet-shell", stub_shell());
  ::chmod((bundle / "bin" / "brindlet").c_str(), 0755);
  ::chmod((bundle / "bin" / "brindlet-shell").c_str(), 0755);
}

void kill_logged(const fs::path& log) {
  std::ifstream in(log);
  std::string tag;
  int pid = 0;
  // Stops at the first line that is not a word and a number, so tags must hold no spaces. A log
  // that does not exist gives no rounds.
  while (in >> tag >> pid) {
    // To kill, 0 and negative ids mean process groups or every process, and 1 is init.
    if (pid > 1) ::kill(pid, SIGKILL);
  }
}

// Tags come in the order of the starts, with repeats kept.
std::vector<std::string> logged_tags(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> out;
  std::string tag;
  int pid = 0;
  while (in >> tag >> pid) out.push_back(tag);
  return out;
}

// A zombie counts as ended, since it stays in /proc until its parent waits for it.
bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
  // sought: in "12 (a) b) Z 1" the state is two characters after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace update_test
