/*
 * Keeps each person's pending moments in an append-only file of JSON lines and mirrors them in
 * memory. next_id, append and ack change the in-memory state first and then add a line through
 * write_line; load_all replays those lines to rebuild the state at start. Lines that no longer
 * matter are counted as dead, and once there are more than kDeadLimit of them compact rewrites the
 * file from memory. The kept list and kept_text must stay in step, because drop_kept cuts the text
 * by the stored lengths and compact writes it out as it is.
 */
#include "brindlet_host/inbox.hpp"

#include "log.hpp"

#include "brindlet_host/data_files.hpp"

#include <brindlet_model/cbor.hpp>
#include <brindlet_model/utf8.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace brindlet_host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kInboxTarget = "brindlet_host::inbox_file";
constexpr std::string_view kSuffix = ".inbox";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes all of `bytes` to `fd`; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Gives -1 with errno still set by open when it fails. The mode matters only when the flags
// include O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Two digits make one byte: "4f" gives 4 * 16 + 15 = 79. An odd length or a single bad digit
// rejects the whole text, while an empty text gives empty bytes.
std::optional<brindlet_model::Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  brindlet_model::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// An unsigned decimal number (a leading "+" allowed) that fits in 64 bits.
std::optional<std::uint64_t> numeric_id(std::string_view id) {
  // from_chars takes no leading plus, so it is removed first: "+42" gives 42, while "+", "-1" and
  // an empty id give none.
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // A number made only of digits can still be too large: 18446744073709551616 is one past the
  // 64-bit range and gives none.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

// The kept moment of an "append" value, or none when any of its fields fails.
std::optional<InboxEntry> read_append(const json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto data = value.find("data");
  const auto id = value.find("id");
  const auto kind = value.find("kind");
  const auto at = value.find("at");
  if (data == value.end() || !data->is_string() || id == value.end() || !id->is_string() || kind == value.end() ||
      !kind->is_string() || at == value.end() || !at->is_number_integer()) {
    return std::nullopt;
  }
  InboxEntry entry;
  // The parser stores non-negative integers as unsigned, so a value above the signed maximum has
  // to be refused here; converted, it would turn into a negative time.
  if (at->is_number_unsigned()) {
    const auto n = at->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    entry.at = static_cast<std::int64_t>(n);
  } else {
    entry.at = at->get<std::int64_t>();
  }
  const auto bytes = from_hex(data->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  auto decoded = brindlet_model::cbor::decode(*bytes);
  if (!decoded) return std::nullopt;
  entry.data = std::move(*decoded);
  entry.id = id->get<std::string>();
  entry.kind = kind->get<std::string>();
  const auto durable = value.find("durable");
  // Only an explicit false makes a moment non-durable; a missing field or one of another type
  // counts as true.
  entry.durable = durable == value.end() || !durable->is_boolean() || durable->get<bool>();
  return entry;
}

// `text` as a JSON string, written the way jq writes it: quote, backslash and
// control characters escaped (DEL too), other characters as they are; bytes
// that are no UTF-8 become U+FFFD, so a line is always valid UTF-8.
void put_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The usual id or kind: printable ASCII with nothing to escape, copied whole.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out.append(text);
    out += '"';
    return;
  }
  // Declared outside the block because `text` may become a view of it and is read by the loop
  // below.
  std::string repaired;
  if (!brindlet_model::utf8::valid(text)) {
    repaired = brindlet_model::utf8::lossy(text);
    text = repaired;
  }
  for (const char ch : text) {
    // Plain char may be signed; without the cast, the bytes of non-ASCII characters could be
    // negative, pass the `< 0x20` test and index kHex wrongly.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += ch;  // the bytes of other characters as they are
        }
    }
  }
  out += '"';
}

// Neither this nor ack_line ends with a line feed; the callers add it.
std::string seq_line(std::uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }

std::string ack_line(std::string_view id) {
  std::string out = "{\"ack\":";
  put_json_string(out, id);
  out += '}';
  return out;
}

// Appends the "append" line of `moment` to `out`.
void put_append_line(std::string& out, const InboxEntry& moment) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "{\"append\":{\"at\":";
  out += std::to_string(moment.at);
  out += ",\"data\":\"";
  // One encoding buffer per thread, reused: no allocation per line once grown.
  thread_local brindlet_model::Bytes encoded;
  encoded.clear();
  brindlet_model::cbor::encode_value(moment.data, encoded);
  const std::size_t at = out.size();
  // Grown once to two digits per byte and filled in place. The pointer is taken after the resize,
  // which may move the string's storage.
  out.resize(at + encoded.size() * 2);
  char* digits = out.data() + at;
  for (const auto b : encoded) {
    *digits++ = kDigits[b >> 4];
    *digits++ = kDigits[b & 15];
  }
  // Both literals begin with the quote that closes the data string.
  out += moment.durable ? "\",\"durable\":true,\"id\":" : "\",\"durable\":false,\"id\":";
  put_json_string(out, moment.id);
  out += ",\"kind\":";
  put_json_string(out, moment.kind);
  out += "}}";
}

}  // namespace

std::string Inbox::file_name(std::string_view person) {
  std::string out;
  out.reserve(person.size());
  for (std::size_t i = 0; i < person.size();) {
    const auto b = static_cast<unsigned char>(person[i]);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // One "_" for the whole character, whatever its UTF-8 length.
    out += '_';
    const auto c = brindlet_model::utf8::decode_one(person.substr(i));
    // On bytes that do not decode, the error value is used as the number to skip, raised to at
    // least 1 so that the loop always moves on.
    i += c ? c->length : std::max<std::size_t>(c.error(), 1);
  }
  return out;
}

std::string Inbox::append_line(const InboxEntry& moment) {
  std::string out;
  out.reserve(256);
  put_append_line(out, moment);
  return out;
}

// Fails as a whole when the folder cannot be prepared or listed, or when an inbox is a folder or
// cannot be read, so that an unreadable inbox is not mistaken for an empty one. Other unusable
// files are put aside and cost only their own moments.
std::expected<std::unique_ptr<Inbox>, std::string> Inbox::load_all(const fs::path& folder) {
  const auto fail = [&](const fs::path& at, std::error_code ec) {
    return std::unexpected(at.string() + ": " + ec.message());
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(folder, ec);
  // People's moments: the folder is this user's alone.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(folder, std::error_code(errno, std::generic_category()));

  std::unique_ptr<Inbox> inbox(new Inbox(folder));
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(folder, ec);
    const std::string name = it->path().filename().string();
    // The temporary files of compact end in ".tmp" and are passed over here. A file named just
    // ".inbox" is accepted with an empty key, which is what file_name gives for an empty person.
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string key = name.substr(0, name.size() - kSuffix.size());

    // Links may lead anywhere inside the data folder (this folder's parent).
    auto read = data_files::read(it->path(), kFileLimit, folder.parent_path());
    if (!read) {
      using Kind = data_files::Refusal::Kind;
      const auto& refusal = read.error();
      // The entry was listed but is gone by now, so there is nothing to load.
      if (refusal.kind == Kind::absent) continue;
      if (refusal.kind == Kind::failed || refusal.kind == Kind::folder) {
        return std::unexpected(it->path().string() + ": " + refusal.text);
      }
      // Whatever stands there instead of an inbox file (a FIFO, a device, a
      // link out of the folder, a file no host wrote) is moved out of the way
      // so that the person's next moment starts a clean file.
      const auto aside = data_files::put_aside(it->path());
      log::warn(kInboxTarget,
                "inbox " + it->path().string() + ": " + refusal.text +
                    (aside.outcome == data_files::PutAside::Outcome::moved
                         ? "; put aside as " + aside.name.string()
                         : "; could not be put aside, left in place") +
                    "; its moments are not read");
      continue;
    }
    std::string bytes = std::move(*read);

    State state;
    // Only text up to the last line feed is parsed. For "a\nb" the feed is at 1, parsed is 2 and
    // the trailing "b" counts as one dead line; a file without any feed has nothing parsed.
    const std::size_t last_feed = bytes.rfind('\n');
    const std::size_t parsed = last_feed == std::string::npos ? 0 : last_feed + 1;
    const bool cut_short = parsed < bytes.size();
    if (cut_short) state.dead = 1;

    std::string_view rest(bytes.data(), parsed);
    while (!rest.empty()) {
      // A feed is always found, because `rest` ends with one whenever it is not empty.
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line that is not UTF-8 only counts as dead: one bad byte must not keep
      // the host from starting.
      if (!brindlet_model::utf8::valid(line)) {
        ++state.dead;
        continue;
      }
      // The false turns exceptions off; a line that does not parse comes back as a discarded
      // value.
      const json value = json::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) {
        ++state.dead;
        continue;
      }
      if (const auto append = value.find("append"); append != value.end()) {
        auto entry = read_append(*append);
        if (!entry) {
          ++state.dead;
          continue;
        }
        // A numeric moment id also raises the counter, so that next_id continues above it even if
        // the matching "seq" line is missing.
        if (const auto n = numeric_id(entry->id)) state.seq = std::max(state.seq, *n);
        const std::size_t before = state.kept_text.size();
        // The line is written anew from the decoded entry instead of copied from the file, and its
        // length, line feed included, is what drop_kept later cuts.
        put_append_line(state.kept_text, *entry);
        state.kept_text += '\n';
        state.kept.push_back(Kept{std::move(*entry), state.kept_text.size() - before});
      } else if (const auto ack = value.find("ack"); ack != value.end() && ack->is_string()) {
        drop_kept(state, ack->get_ref<const std::string&>());
        // Two lines are now useless: the "ack" itself and the "append" it answers. Inbox::ack
        // counts the same way.
        state.dead += 2;
      } else if (const auto seq = value.find("seq"); seq != value.end() && seq->is_number_unsigned()) {
        state.seq = std::max(state.seq, seq->get<std::uint64_t>());
        ++state.dead;
      } else {
        ++state.dead;
      }
    }
    if (cut_short) {
      // The next line must start on a line of its own; a failure here only
      // leaves the cut line to be joined to it (and counted dead next time).
      const int fd = open_retrying(it->path().c_str(), O_WRONLY | O_APPEND);
      if (fd >= 0) {
        (void)write_all(fd, "\n");
        ::close(fd);
      }
    }
    // The path is still empty here; state_of fills it in on first use.
    inbox->inboxes_[key] = std::move(state);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can end without its
  // own check having seen the error.
  if (ec) return fail(folder, ec);
  return inbox;
}

Inbox::State& Inbox::state_of(const std::string& name) {
  auto [it, made] = inboxes_.try_emplace(name);
  if (it->second.path.empty()) it->second.path = (folder_ / (name + std::string(kSuffix))).string();
  return it->second;
}

// The number is written to the file before it is returned, so that a restart does not hand it out
// again. Its line counts as dead at once, since compact writes a single "seq" line of its own.
std::string Inbox::next_id(std::string_view person) {
  const std::string name = file_name(person);
  State& state = state_of(name);
  ++state.seq;
  write_line(name, state, seq_line(state.seq) + "\n", 1);
  return std::to_string(state.seq);
}

// The stored length includes the line feed and must equal what is added to kept_text. If the write
// fails, that is only logged; the moment stays pending in memory and the next successful compact
// writes it out.
void Inbox::append(std::string_view person, const InboxEntry& moment) {
  const std::string name = file_name(person);
  State& state = state_of(name);
  std::string line = append_line(moment);
  line += '\n';
  state.kept.push_back(Kept{moment, line.size()});
  state.kept_text += line;
  write_line(name, state, std::move(line), 0);
}

void Inbox::ack(std::string_view person, std::string_view id) {
  const std::string name = file_name(person);
  State& state = state_of(name);
  // An id that is not pending, such as one acknowledged twice, adds nothing to the file.
  if (drop_kept(state, id) == 0) return;
  write_line(name, state, ack_line(id) + "\n", 2);
}

// Returns copies in the order they were appended. An unknown person gives an empty list and,
// unlike in state_of, no new entry.
std::vector<InboxEntry> Inbox::pending(std::string_view person) const {
  const auto it = inboxes_.find(file_name(person));
  std::vector<InboxEntry> out;
  if (it == inboxes_.end()) return out;
  out.reserve(it->second.kept.size());
  for (const Kept& k : it->second.kept) out.push_back(k.entry);
  return out;
}

std::uint64_t Inbox::seq(std::string_view person) const {
  const auto it = inboxes_.find(file_name(person));
  return it == inboxes_.end() ? 0 : it->second.seq;
}

std::uint64_t Inbox::dead(std::string_view person) const {
  const auto it = inboxes_.find(file_name(person));
  return it == inboxes_.end() ? 0 : it->second.dead;
}

// Removes every kept entry with this id from both the list and the text. With lengths 40, 50 and
// 30, dropping the second erases 50 bytes at offset 40; the offset then stays, because the third
// line now starts there. `id` must not be a view into one of the kept entries, which may be erased
// while it is still compared.
std::size_t Inbox::drop_kept(State& state, std::string_view id) {
  std::size_t removed = 0;
  std::size_t offset = 0;
  for (auto it = state.kept.begin(); it != state.kept.end();) {
    if (it->entry.id == id) {
      state.kept_text.erase(offset, it->length);
      it = state.kept.erase(it);
      ++removed;
    } else {
      offset += it->length;
      ++it;
    }
  }
  return removed;
}

// The caller must have updated `state` already, because compact may run here and writes the file
// from it. `increment` is the number of lines this one makes dead, and is added only when the
// write succeeded.
void Inbox::write_line(const std::string& name, State& state, const std::string& line, std::uint64_t increment) {
  const std::string& path = state.path;
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  int error = fd < 0 ? errno : write_all(fd, line);
  // The first error is the one reported; a failed close counts only if the write went well.
  if (fd >= 0 && ::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    log::warn(kInboxTarget, "inbox " + path + ": " + errno_text(error));
    return;
  }
  state.dead += increment;
  if (state.dead > kDeadLimit) compact(name, state);
}

// Writes a complete temporary file in the same folder and renames it over the inbox, so the old
// file stays whole until the new one is ready. On failure the dead count is kept, and the next
// successful write_line tries again.
void Inbox::compact(const std::string& name, State& state) {
  const fs::path path = folder_ / (name + std::string(kSuffix));
  const fs::path temporary = folder_ / ("." + name + std::string(kSuffix) + ".tmp");
  // Keeps the counter alive when no moment is left; without this line numbering would start again
  // at 1 after a reload.
  const std::string first = seq_line(state.seq) + "\n";

  // Takes the error by value, so the unlink cannot overwrite the errno being reported.
  const auto give_up = [&](int error) {
    ::unlink(temporary.c_str());
    log::warn(kInboxTarget, "inbox " + path.string() + ": not compacted: " + errno_text(error));
  };
  const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return give_up(errno);
  // The "seq" line, then the kept lines as they are held: no copy of the whole.
  int error = write_all(fd, first);
  if (error == 0) error = write_all(fd, state.kept_text);
  // The data must reach the disk before the rename, or a crash could leave the inbox's name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return give_up(error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  // The rename itself is made durable with the folder.
  if (const int dir = open_retrying(folder_.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  state.dead = 0;
}

}  // namespace brindlet_host
