/*
 * Sends one report with the user's note to the server and tells the command how it went.
 * `asked_report` checks the arguments, fills the report from the system facts, lets the report
 * check itself and posts it. The outcome becomes an empty map or one of the error codes bad_args,
 * out_of_range, no_server and rate_limited. Each way out gives one answer before the coroutine
 * ends.
 */
#include "brindlet_app_host/reports/asked.hpp"

#include "reports/log_target.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_reports/facts.hpp>
#include <brindlet_reports/filing.hpp>

#include <fmt/format.h>

#include <array>

namespace brindlet_app_host::reports {

namespace bm = brindlet_model;

namespace {

// Unicode white space beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bm::CommandError error(std::string code) { return bm::CommandError{std::move(code), {}}; }

bm::CommandError note_out_of_range() {
  bm::CommandError e = error("out_of_range");
  e.params.emplace("field", bm::Value(std::string("note")));
  return e;
}

// True when the service's answer says it stored exactly this one report.
bool stored_one(const nlohmann::json& body) {
  // Text that did not parse arrives as a discarded value, which is not an object and so ends here.
  if (!body.is_object()) return false;
  const auto it = body.find("stored");
  if (it == body.end() || !it->is_number_integer()) return false;
  // The number is read in its own signedness, so a negative count is not turned into a large
  // unsigned one.
  return it->is_number_unsigned() ? it->get<std::uint64_t>() == 1 : it->get<std::int64_t>() == 1;
}

}  // namespace

// Removes white space one character at a time from both ends, so a no-break space, a blank and
// "hi" with a line feed after it give "hi". The result points into `text`, whose bytes must
// outlive it.
std::string_view trim_note(std::string_view text) {
  // The length of the white space character at the front (or the back) of `t`; 0 when there is none.
  auto space = [](std::string_view t, bool front) -> std::size_t {
    if (t.empty()) return 0;
    if (ascii_space(front ? t.front() : t.back())) return 1;
    for (const auto s : kWideSpaces) {
      if (front ? t.starts_with(s) : t.ends_with(s)) return s.size();
    }
    return 0;
  };
  while (const auto n = space(text, true)) text.remove_prefix(n);
  while (const auto n = space(text, false)) text.remove_suffix(n);
  return text;
}

// The command is taken by value so that it lives in the coroutine's frame across the wait for the
// server. An awaitable starts only when it is awaited, so `setup` must still be valid then.
boost::asio::awaitable<void> asked_report(AskedCommand command, const brindlet_reports::ReportsSetup* setup,
                                          WallSeconds now) {
  auto answer = [&](AskedResult result) {
    if (command.answer) command.answer(std::move(result));
  };
  const std::string* note = command.args.get("note").if_text();
  if (!command.args.is_map() || note == nullptr) {
    answer(std::unexpected(error("bad_args")));
    co_return;
  }
  if (setup == nullptr) {
    answer(std::unexpected(note_out_of_range()));
    co_return;
  }

  const auto& facts = brindlet_reports::system_facts();
  brindlet_reports::Report report;
  report.id = brindlet_reports::random_bytes(8);
  // While reports are off nothing may be kept about this computer: the id is
  // made for this report alone.
  report.install = brindlet_reports::enabled(setup->folder) ? brindlet_reports::install_id(setup->folder)
                                                            : brindlet_reports::random_bytes(16);
  // Without a clock, or when the clock has no time to give, the report carries 0.
  report.at = (now ? now() : std::nullopt).value_or(0);
  report.program = setup->program;
  report.version = std::string(brindlet_reports::kReportsVersion);
  report.channel = std::string(brindlet_reports::kReportsChannel);
  report.os = facts.os;
  report.os_version = facts.os_version;
  report.arch = facts.arch;
  report.gpus = facts.gpus;
  report.displays = facts.displays;
  if (setup->program == "host") report.encoder = brindlet_reports::encoder_facts();
  report.kind = "asked";
  report.reason = "report_a_problem";
  report.note = std::string(trim_note(*note));
  // Whatever `check` objects to is answered as a note out of range, before anything is sent.
  if (report.check()) {
    answer(std::unexpected(note_out_of_range()));
    co_return;
  }
  if (!command.client) {
    answer(std::unexpected(error("no_server")));
    co_return;
  }

  // The report's own JSON text goes in as it is, the bytes its check was run on.
  const std::string body = R"({"reports":[)" + report.to_json() + "]}";
  // These bytes are a view of `body`, which has to stay alive and unchanged until the request is
  // done; as a local of the coroutine it does.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // No bearer token, as for the queued reports.
  auto sent = co_await http::request(std::move(*command.client), "POST", std::string(kReportsPath), std::nullopt,
                                     "application/json", bytes);
  if (!sent) {
    log::info(log_target, fmt::format("an asked report: the server was not reached ({})", sent.error()));
    answer(std::unexpected(error("no_server")));
    co_return;
  }
  if (sent->status == 429) {
    answer(std::unexpected(error("rate_limited")));
    co_return;
  }
  if (sent->status == 200) {
    // Status 200 alone is not success: an answer of {"stored":0}, or one that is not JSON, is
    // reported as rate_limited. Parsing runs with exceptions off, so bad text does not throw out
    // of the coroutine.
    if (!stored_one(nlohmann::json::parse(sent->body, nullptr, false))) {
      answer(std::unexpected(error("rate_limited")));
      co_return;
    }
    log::info(log_target, fmt::format("sent {} {}/{} (asked)", report.id, report.kind, report.reason));
    answer(bm::Value(bm::Map{}));
    co_return;
  }
  log::info(log_target, fmt::format("an asked report: the server answered {}", sent->status));
  answer(std::unexpected(error("no_server")));
}

}  // namespace brindlet_app_host::reports
