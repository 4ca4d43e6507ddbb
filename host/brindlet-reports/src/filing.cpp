// Filing reports into the queue of the reports folder.
#include "brindlet_reports/filing.hpp"

#include "brindlet_reports/facts.hpp"
#include "filing_detail.hpp"
#include "text_util.hpp"

#include <brindlet_netctl/budget_file.hpp>
#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace brindlet_reports {

namespace fs = std::filesystem;

namespace {

std::unexpected<FileError> refuse(FileError::Kind kind, std::string what = {}) {
  return std::unexpected(FileError{kind, std::move(what)});
}

// A file that is missing or cannot be read counts as empty: no earlier reports for "recent", and
// no id yet for "install".
std::string read_or_empty(const fs::path& path) { return detail::read_text_file(path).value_or(""); }

std::mutex g_encoder_mutex;
std::optional<Encoder> g_encoder;

}  // namespace

std::string FileError::message() const {
  switch (kind) {
    case Kind::Off: return "problem reports are off";
    case Kind::Limited: return "the report was refused by the rate limits";
    case Kind::Full: return "the report queue is full";
    case Kind::Invalid: return fmt::format("the report is not valid ({})", what);
    case Kind::Io: return fmt::format("the report could not be written: {}", what);
  }
  return "the report was not filed";
}

// Gives 2 * n lower case hex digits, not raw bytes: random_bytes(8) is 16 characters long.
std::string random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  bool ok = true;
  for (std::size_t done = 0; done < n && ok;) {
    // getentropy takes at most 256 bytes a call.
    const std::size_t chunk = std::min<std::size_t>(256, n - done);
    ok = ::getentropy(bytes.data() + done, chunk) == 0;
    done += chunk;
  }
  if (!ok) {
    // No entropy: the clock and the process id keep two ids of one moment apart.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    v ^= static_cast<std::uint64_t>(::getpid());
    for (std::size_t i = 0; i < n; ++i) {
      const auto vb = static_cast<unsigned char>(v >> (8 * (i % 16)));
      // The low byte of v comes first, and v repeats every 16 positions; the factor 151 makes the
      // bytes differ by position as well: i = 1 is mixed with 151, i = 2 with 302 % 256 = 46. This
      // overwrites whatever the loop above had filled.
      bytes[i] = static_cast<unsigned char>((i * 151) % 256) ^ vb;
    }
  }
  std::string out;
  out.reserve(2 * n);
  for (const unsigned char b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 0xF];
  }
  return out;
}

std::expected<void, FsError> write_atomically(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  if (name.empty()) name = "f";
  // The temporary lies in the target's own folder, and its random part keeps two writers of one
  // target apart. It ends in .tmp, so queue_files does not count one that was left behind.
  const fs::path temporary = path.parent_path() / fmt::format(".{}.{}.tmp", name, random_bytes(4));
  // Reports tell what this computer runs and what went wrong on it: they are
  // the user's alone. The temporary is created with that mode (never widened
  // afterwards), so no other user can read it even for a moment.
  brindlet_netctl::FileAtomicWriter writer(0600);
  auto written = writer.write(temporary, path, bytes);
  if (!written) return std::unexpected(FsError{path, std::error_code(written.error().error, std::generic_category())});
  return {};
}

// Takes lines of seconds, a space and a key, where the key is all the rest of the line. A line of
// another form is skipped, so one damaged line does not cost the others.
std::vector<RecentEntry> read_recent(std::string_view text) {
  std::vector<RecentEntry> out;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space > 0) {
      std::string_view digits = line.substr(0, space);
      // std::from_chars takes no plus sign itself. It also stops at the first non-digit without an
      // error, which is why ptr is compared with the end: 12x is refused.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t at = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
      if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
        out.push_back(RecentEntry{at, std::string(line.substr(space + 1))});
      }
    }
    // Looked at after the line is handled, because the last line may have no newline: detail::file
    // writes "recent" that way.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<QueueEntry> queue_files(const fs::path& folder) {
  std::vector<QueueEntry> out;
  QueueEntries entries(folder);
  while (auto entry = entries.next()) out.push_back(std::move(*entry));
  std::ranges::sort(out, [](const QueueEntry& a, const QueueEntry& b) {
    if (a.path.native() != b.path.native()) return a.path.native() < b.path.native();
    return a.size < b.size;
  });
  return out;
}

// Returns the kept id, or makes and stores a new one. A failed write is passed over: the caller
// gets its id, but the next call makes another. As this may create the folder, build_report asks
// enabled first.
std::string install_id(const fs::path& folder) {
  const std::string kept = std::string(detail::trim(read_or_empty(folder / "install")));
  // Only lower case is taken: an id in upper case would fail every report's
  // check until reports were switched off and on again.
  if (kept.size() == 32 && std::ranges::all_of(kept, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return kept;
  }
  std::string id = random_bytes(16);
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)write_atomically(folder / "install", id);
  return id;
}

std::optional<Encoder> encoder_facts() {
  std::lock_guard lock(g_encoder_mutex);
  return g_encoder;
}

void set_encoder_facts(Encoder encoder) {
  std::lock_guard lock(g_encoder_mutex);
  g_encoder = std::move(encoder);
}

namespace detail {

std::uint64_t wall_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Runs the switch, the check, the rate limits and the queue limits before anything is written, so
// a report refused by one of them leaves the folder as it was.
std::expected<fs::path, FileError> file(const fs::path& folder, const Report& report,
                                        const std::function<void()>& after_writing) {
  using Kind = FileError::Kind;
  // The system would read such a path only up to its NUL byte: another folder.
  if (folder.native().find('\0') != std::string::npos) return refuse(Kind::Io, "the reports folder path holds a NUL byte");
  if (!enabled(folder)) return refuse(Kind::Off);
  if (auto name = report.check()) return refuse(Kind::Invalid, *name);
  if (report.kind == "asked") return refuse(Kind::Invalid, "kind");

  // Rate limits, measured from the report's own time.
  const std::string key = fmt::format("{}/{}/{}", report.program, report.kind, report.reason);
  const auto recent = read_recent(read_or_empty(folder / "recent"));
  // An entry later than the report, as after a clock set back, has age 0 and so still counts
  // against the limits; the plain subtraction would wrap to a huge age.
  const auto age = [&](std::uint64_t t) { return t < report.at ? report.at - t : 0; };
  if (std::ranges::any_of(recent, [&](const RecentEntry& e) { return e.key == key && age(e.at) < kSameKeySeconds; })) {
    return refuse(Kind::Limited);
  }
  const auto today = std::ranges::count_if(recent, [&](const RecentEntry& e) { return age(e.at) < kDaySeconds; });
  if (static_cast<std::size_t>(today) >= kMaxPerDay) return refuse(Kind::Limited);

  // Queue limits.
  const fs::path queue = folder / "queue";
  const auto queued = queue_files(queue);
  const std::string json = report.to_json();
  if (queued.size() >= kMaxQueueFiles) return refuse(Kind::Full);
  // The new report is counted in: the files already there may take only kMaxQueueBytes less its
  // size, and reaching the limit exactly is allowed.
  std::uint64_t bytes = json.size();
  for (const auto& q : queued) bytes += q.size;
  if (bytes > kMaxQueueBytes) return refuse(Kind::Full);

  std::error_code ec;
  fs::create_directories(queue, ec);
  if (ec) return refuse(Kind::Io, FsError{queue, ec}.message());
  // The check let only lowercase hex through as the id: the name stays in the queue.
  const fs::path path = queue / fmt::format("{}-{}.json", report.at, report.id);
  if (auto written = write_atomically(path, json); !written) return refuse(Kind::Io, written.error().message());

  // The list is written anew without entries a day old or more. Fewer than kMaxPerDay remain after
  // the limit above, so with this report's own line it holds at most kMaxPerDay. It comes after
  // the queue file, so a report that could not be written uses up no limit.
  std::string lines;
  for (const auto& e : recent) {
    if (age(e.at) >= kDaySeconds) continue;
    lines += fmt::format("{} {}\n", e.at, e.key);
  }
  lines += fmt::format("{} {}", report.at, key);
  (void)write_atomically(folder / "recent", lines);

  if (after_writing) after_writing();
  // Another program may have switched reports off while this one wrote.
  if (!enabled(folder)) {
    fs::remove(path, ec);
    return refuse(Kind::Off);
  }
  return path;
}

}  // namespace detail

namespace report {
std::expected<fs::path, FileError> file(const fs::path& folder, const Report& report) {
  return detail::file(folder, report, {});
}
}  // namespace report

// Joins the caller's draft with this computer's facts and files the result. The switch is asked
// before install_id, which would otherwise create the folder and an id while reports are off;
// detail::file asks again.
std::expected<fs::path, FileError> build_report(std::string_view program, std::string_view version,
                                                std::string_view channel, std::uint64_t at, ReportDraft draft) {
  const ReportsSetup* setup = reports_setup();
  if (setup == nullptr || !enabled(setup->folder)) return refuse(FileError::Kind::Off);
  const SystemFacts& facts = system_facts();
  Report r;
  r.id = random_bytes(8);
  r.install = install_id(setup->folder);
  r.at = at;
  r.program = std::string(program);
  r.version = std::string(version);
  r.channel = std::string(channel);
  r.os = facts.os;
  r.os_version = facts.os_version;
  r.arch = facts.arch;
  r.gpus = facts.gpus;
  r.displays = facts.displays;
  // Other programs leave the encoder absent even when one was set in this process.
  if (program == "host") r.encoder = encoder_facts();
  r.kind = std::move(draft.kind);
  r.reason = std::move(draft.reason);
  r.step = std::move(draft.step);
  r.path = std::move(draft.path);
  r.durations = std::move(draft.durations);
  r.count = draft.count;
  r.stack = std::move(draft.stack);
  return report::file(setup->folder, r);
}

std::expected<fs::path, FileError> new_report(ReportDraft draft) {
  const ReportsSetup* setup = reports_setup();
  // Before install_setup has run there is no folder to file into, and that reads as off.
  if (setup == nullptr) return refuse(FileError::Kind::Off);
  return build_report(setup->program, kReportsVersion, kReportsChannel,
                      detail::wall_seconds(std::chrono::system_clock::now()), std::move(draft));
}

}  // namespace brindlet_reports
