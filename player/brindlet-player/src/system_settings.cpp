/*
 * Works out what a press of Allow leads to: a refusal, macOS's own question, or the settings pane.
 * AskRecord::create gathers the paths and the refusal reason, and allow_system_keys hands them to
 * decide, which acts through the SystemSettings interface and returns an AllowOutcome for the log
 * and the caller. The tests run in a fixed order: the refusal first, then signs of an earlier ask,
 * then the question itself, with the marker file written just before it so that the next press
 * takes the settings route.
 */
#include "brindlet_player/system_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindlet_player/run_utils.hpp"

namespace brindlet_player {

namespace fs = std::filesystem;

// Works on the path's text alone and never looks at the disk. /Applications/X.app/Contents/MacOS/x
// gives nullopt, while /home/me/build/x gives the "not installed" reason. The flags win over the
// path, so their names are what gets reported.
std::optional<std::string> test_build_reason(bool evidence, bool test_window,
                                             const std::optional<fs::path>& executable) {
  if (evidence) return "--evidence";
  if (test_window) return "--test-window";
  constexpr const char* not_installed = "not an installed brindlet";
  if (!executable || !executable->has_parent_path()) return not_installed;
  const fs::path folder = executable->parent_path();
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") return not_installed;
  const fs::path bundle = folder.parent_path().parent_path();
  const std::string name = bundle.filename().string();
  // More than four characters means that a folder called just ".app" does not count as a bundle.
  const bool app_name = name != ".." && name.size() > 4 && name.ends_with(".app");
  // macOS may run a downloaded app from a temporary AppTranslocation path. Such a copy has the
  // right bundle shape but is not where it was installed.
  if (!app_name || bundle.string().find("/AppTranslocation/") != std::string::npos) return not_installed;
  return std::nullopt;
}

namespace {

// Reads the host's list as it streams by: one array whose values are all
// texts, nothing nested, nothing built in memory.
class AskedReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    // Depth 0 is a bare text outside an array, which stops the parse.
    if (depth_ != 1) return false;
    found = found || value == "accessibility";
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  // A second opening bracket brings the depth to 2, and returning false ends the parse there.
  bool start_array(std::size_t) override { return ++depth_ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

}  // namespace

// A match counts only when the whole text parses: ["accessibility"] gives true, but
// ["accessibility", 1] gives false because the number stops the reader after found was set. Empty
// text is a parse error and gives false.
bool host_asked_accessibility(std::string_view text) {
  AskedReader reader;
  try {
    if (!nlohmann::json::sax_parse(text, &reader)) return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return reader.found;
}

AskRecord AskRecord::create(const fs::path& identity_dir, std::optional<std::string> reason) {
  AskRecord record;
  record.marker = identity_dir / "asked-accessibility";
  // A folder with a trailing separator names the same folder.
  const fs::path folder = identity_dir.has_filename() ? identity_dir : identity_dir.parent_path();
  // For /a/id/ the folder is /a/id and the list is /a/host/asked.json. A root folder has no
  // sibling, so host_asked stays empty, which is read as not asked.
  if (!folder.empty() && folder != folder.root_path()) {
    record.host_asked = folder.parent_path() / "host" / "asked.json";
  }
  record.test_build_reason = std::move(reason);
  return record;
}

std::string AllowOutcome::name() const {
  switch (kind) {
    case Kind::System:
      return "System";
    case Kind::Settings:
      return "Settings";
    case Kind::Refused:
      return fmt::format("Refused(\"{}\")", reason);
  }
  return {};
}

namespace {

bool host_asked(const fs::path& file) {
  if (file.empty()) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return host_asked_accessibility(text.str());
}

AllowOutcome decide(const AskRecord& ask, SystemSettings& settings) {
  if (ask.test_build_reason) {
    write_stderr_line(
        fmt::format("accessibility not asked ({}: a test build never asks macOS)", *ask.test_build_reason));
    return AllowOutcome{AllowOutcome::Kind::Refused, *ask.test_build_reason};
  }
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a marker. With ec
  // passed, a failed lookup does not throw and reads as unmarked.
  const bool marked = fs::exists(fs::symlink_status(ask.marker, ec));
  if (marked || host_asked(ask.host_asked)) {
    // Nothing to tell the viewer when the pane does not open: the notice stays.
    (void)settings.open(SettingsPane::Accessibility);
    return AllowOutcome{AllowOutcome::Kind::Settings, {}};
  }
  // The file stays empty, as its existence is the whole record. If it cannot be created the
  // question is still asked, and a later press may ask again.
  const int fd = ::open(ask.marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    write_stderr_line(fmt::format("{}: {}", ask.marker.string(), std::strerror(errno)));
  } else {
    ::close(fd);
  }
  (void)settings.ask_accessibility();
  return AllowOutcome{AllowOutcome::Kind::System, {}};
}

}  // namespace

AllowOutcome allow_system_keys(const AskRecord& ask, SystemSettings& settings) {
  AllowOutcome outcome = decide(ask, settings);
  write_stderr_line(fmt::format("system keys: Allow pressed ({})", outcome.name()));
  return outcome;
}

std::optional<std::string> open_microphone_settings(SystemSettings& settings) {
  auto opened = settings.open(SettingsPane::Microphone);
  if (opened) return std::nullopt;
  write_stderr_line(fmt::format("the microphone's settings did not open: {}", opened.error()));
  // The error is moved out only after the log line above has used it.
  return std::move(opened.error());
}

}  // namespace brindlet_player
