/*
 * Keeps the learned budget on disk as a small JSON object. BudgetStore::load() reads it through
 * decode_budget(), which turns anything unusable into an empty record, so a damaged file costs
 * only what was learned. BudgetStore::save() encodes the record and passes it to an AtomicWriter,
 * whose file version writes a temporary, syncs it and renames it over the target. A failed save is
 * logged and tried again at a later call.
 */
#include "brindlet_netctl/budget_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brindlet_netctl {
namespace {

using nlohmann::json;

// Applies to reading only: a rate above this in the file is treated as absent.
constexpr std::int64_t max_kbps = 10'000'000;

// A null reads back as absent, because kbps_at() accepts nothing but integers.
std::string kbps_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "null"; }

std::optional<std::int64_t> integer_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Tested first because the library also reports unsigned values as integers, and one above the
  // signed maximum would come out wrong. A number with a fraction part, even 5.0, is refused.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> kbps_at(const json& obj, const char* key) {
  auto v = integer_at(obj, key);
  if (!v || *v < 1 || *v > max_kbps) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// An unknown word gives none rather than spoiling the record. The words must match those of
// word().
BudgetSource source_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return BudgetSource::none;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "probe") return BudgetSource::probe;
  if (s == "throughput") return BudgetSource::throughput;
  if (s == "congestion") return BudgetSource::congestion;
  return BudgetSource::none;
}

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over so the destructor won't close it again; by then its number could
  // belong to another open file.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::expected<void, WriteFailure> write_failure(WriteFailure::Step step, int e) {
  return std::unexpected(WriteFailure{step, errno_text(e), e});
}

}  // namespace

std::string_view word(BudgetSource source) {
  switch (source) {
    case BudgetSource::none: return "";
    case BudgetSource::probe: return "probe";
    case BudgetSource::throughput: return "throughput";
    case BudgetSource::congestion: return "congestion";
  }
  return "";
}

// The keys and the version must agree with decode_budget(). The source words come from a fixed
// set, so they need no JSON escaping.
std::string encode_budget(const BudgetRecord& r) {
  return fmt::format(
      R"({{"lower_at":{},"lower_kbps":{},"lower_source":"{}","measured_at":{},"measured_kbps":{},)"
      R"("measured_source":"{}","recover_kbps":{},"version":1}})",
      r.lower_at, kbps_text(r.lower_kbps), word(r.lower_source), r.measured_at, kbps_text(r.measured_kbps),
      word(r.measured_source), kbps_text(r.recover_kbps));
}

// Returns an empty record unless the text is one object with version 1. Within such an object, a
// bad field costs only its own group.
BudgetRecord decode_budget(std::string_view text) {
  // A key given twice leaves it open which value was meant, so such a file is
  // as unusable as one that does not parse.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  // Keeps one set of keys per open object, so the same name at different depths isn't taken for a
  // duplicate.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  // The JSON reader takes a NUL byte for the end of its input, so junk after a
  // NUL would pass for the end of the file. A NUL is never valid inside a value
  // nor white space after it, so a file holding one is unusable whatever its place.
  if (text.find('\0') != std::string_view::npos) return BudgetRecord{};
  const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  BudgetRecord r;
  if (duplicate || doc.is_discarded() || !doc.is_object()) return r;
  // A missing version is an empty optional, which also compares unequal to 1.
  if (integer_at(doc, "version") != 1) return r;

  if (auto kbps = kbps_at(doc, "measured_kbps")) {
    // A rate without its time is dropped, as its age couldn't be judged.
    if (auto at = integer_at(doc, "measured_at")) {
      r.measured_kbps = kbps;
      r.measured_at = *at;
      r.measured_source = source_at(doc, "measured_source");
    }
  }
  if (auto kbps = kbps_at(doc, "lower_kbps")) {
    if (auto at = integer_at(doc, "lower_at")) {
      r.lower_kbps = kbps;
      r.lower_at = *at;
      r.lower_source = source_at(doc, "lower_source");
    }
  }
  // A level to recover to means nothing without a measurement to raise; step_up() needs both.
  if (r.measured_kbps) r.recover_kbps = kbps_at(doc, "recover_kbps");
  return r;
}

std::expected<void, WriteFailure> FileAtomicWriter::write(const std::filesystem::path& temporary,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes) {
  using Step = WriteFailure::Step;
  // A temporary left by an interrupted write (or planted as a link) goes first;
  // O_EXCL then makes sure the file written is one this call created.
  ::unlink(temporary.c_str());
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_)};
  if (file.fd < 0) return write_failure(Step::write, errno);

  // Takes the error number by value, because close() and unlink() may overwrite errno before the
  // failure is built.
  auto abandon = [&](int e) {
    ::close(file.release());
    ::unlink(temporary.c_str());
    return write_failure(Step::write, e);
  };
  // The umask may have narrowed the mode asked for; it must not decide it.
  if (::fchmod(file.fd, mode_) != 0) return abandon(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    const ssize_t n = ::write(file.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the target's
  // name on an incomplete file.
  if (fsync_retrying(file.fd) != 0) return abandon(errno);
  // Some errors only show up at close, so the result counts. The descriptor is released first, so
  // it isn't closed twice.
  if (::close(file.release()) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    return write_failure(Step::write, e);
  }
  // Within one file system the rename swaps the files in a single step: a reader finds either the
  // old content or the new.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary.c_str());
    return write_failure(Step::replace, e);
  }
  // The rename itself lasts through a crash only once the folder is synced. A bare file name has
  // no parent, so the current folder is used.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // From here on the target already has the new content, but the failure is still reported because
  // the rename may not be durable.
  if (dir.fd < 0) return write_failure(Step::replace, errno);
  if (fsync_retrying(dir.fd) != 0) return write_failure(Step::replace, errno);
  return {};
}

BudgetStore::BudgetStore(std::filesystem::path path, std::shared_ptr<AtomicWriter> writer, LogFn log)
    : path_(std::move(path)), writer_(std::move(writer)), log_(std::move(log)) {
  if (!writer_) writer_ = std::make_shared<FileAtomicWriter>();
}

// A file that is missing or can't be read leaves the record empty without a log line. saved_ isn't
// set here, so the first save() writes even an unchanged record.
BudgetStore BudgetStore::load(const std::filesystem::path& data_folder, BudgetRecord& record,
                              std::shared_ptr<AtomicWriter> writer, LogFn log) {
  std::filesystem::path path = data_folder / budget_file_name;
  record = BudgetRecord{};
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) record = decode_budget(text);
  }
  return BudgetStore(std::move(path), std::move(writer), std::move(log));
}

void BudgetStore::save(const BudgetRecord& record, bool force, Instant now) {
  if (!path_) return;
  if (saved_ && *saved_ == record) return;
  // A clock reading earlier than the last save also waits. A forced save skips the spacing but not
  // the check for an unchanged record.
  if (!force && saved_at_ && (now < *saved_at_ || now - *saved_at_ < budget_save_spacing)) return;
  // Beside the target, so that the rename stays within one folder.
  std::filesystem::path temporary = *path_;
  temporary += ".tmp";
  auto written = writer_->write(temporary, *path_, encode_budget(record));
  if (!written) {
    if (written.error().step == WriteFailure::Step::write) {
      emit_log(log_, LogLevel::warn,
               fmt::format("Stream budget: couldn't write {}: {}", temporary.string(), written.error().message));
    } else {
      emit_log(log_, LogLevel::warn,
               fmt::format("Stream budget: couldn't replace {}: {}", path_->string(), written.error().message));
    }
    // saved_ and saved_at_ keep their old values, so the next call may try again without waiting
    // out the spacing.
    return;
  }
  saved_ = record;
  saved_at_ = now;
}

}  // namespace brindlet_netctl
