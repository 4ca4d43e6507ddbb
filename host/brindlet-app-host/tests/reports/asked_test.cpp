/*
 * Checks how a person's own problem report is validated, sent, answered and logged. The fixture's
 * ask() runs the command to its end and hands back its single answer, while a ReportService on the
 * loopback address plays the server and keeps what it was sent. A table covers the arguments, the
 * setup and the server's replies; the later tests look at the JSON sent, the log lines and the
 * install id. Files in the scratch folder are the state that counts: they hold the install id and
 * switch reports off.
 */
#include "brindlet_app_host/reports/asked.hpp"

#include "account/log_lines.hpp"
#include "reports/report_files.hpp"
#include "reports/report_service.hpp"

#include <brindlet_reports/filing.hpp>

#include <set>

#include <gtest/gtest.h>

namespace brindlet_app_host::reports {
namespace {

namespace bm = brindlet_model;
namespace fs = std::filesystem;
using reports_test::Reply;
using reports_test::ReportService;
using reports_test::run;

// The command gets this fixed time as its clock, so the `at` of the report sent can be compared
// exactly.
constexpr std::uint64_t kNow = 1'800'000'000;

// The note may be a value of another type than text, which lets the table pass a number and expect
// `bad_args`.
bm::Value note_args(bm::Value note) {
  bm::Map args;
  args.emplace("note", std::move(note));
  return bm::Value(std::move(args));
}
bm::Value text(std::string t) { return bm::Value(std::move(t)); }

// With `field` set the error also names the note as the argument at fault. The table expects this
// for `out_of_range`, but not for `bad_args`, `no_server` or `rate_limited`.
AskedResult failure(std::string code, bool field = false) {
  bm::CommandError e{std::move(code), {}};
  if (field) e.params.emplace("field", bm::Value(std::string("note")));
  return std::unexpected(std::move(e));
}
const AskedResult kSuccess = bm::Value(bm::Map{});

class Asked : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = entry_test::make_scratch("brindlet-asked");
    // The reports folder itself is not created here; a test that puts files into it has to create
    // it first.
    setup_ = brindlet_reports::ReportsSetup{root_ / "reports", "host"};
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs one command; its answer (exactly one is required).
  AskedResult ask(bm::Value args, std::optional<http::Client> client, const brindlet_reports::ReportsSetup* setup) {
    // Answers are collected in a list instead of a single variable, so a missing answer and a
    // second one are both noticed.
    std::vector<AskedResult> answers;
    AskedCommand command{std::move(args), 7, 42, std::move(client),
                         [&answers](AskedResult r) { answers.push_back(std::move(r)); }};
    run(asked_report(std::move(command), setup, [] { return std::optional(kNow); }));
    // ASSERT macros cannot be used in a function that returns a value; the exception makes the
    // test fail instead.
    if (answers.size() != 1) throw std::runtime_error("not answered exactly once");
    return answers.front();
  }

  fs::path root_;
  brindlet_reports::ReportsSetup setup_;
};

TEST_F(Asked, AnswersByArgumentsSetupAndTheServiceReply) {
  // `setup` and `client` say whether the command gets them at all, and `sent` whether the service
  // must have seen a request.
  struct Case {
    const char* name;
    bm::Value args;
    bool setup;
    bool client;
    Reply reply;
    AskedResult answer;
    bool sent;
  };
  // The limit of 500 characters counts after trimming: this note still has 501 and is refused,
  // while the next is 504 long as typed, shrinks to 500 and is accepted.
  const std::string long_note = " \n" + std::string(501, 'x') + "\t ";
  const std::string full_note = " \n" + std::string(500, 'x') + "\t ";
  // Success needs status 200 and a `stored` that is the integer 1; true, 2, 1.0, a missing key and
  // a body that is not JSON all answer `rate_limited`. A 429 does so even with `stored` 1, and
  // other statuses answer `no_server`.
  const std::vector<Case> cases{
      {"no arguments", bm::Value(), true, true, {}, failure("bad_args"), false},
      {"a map without a note", bm::Value(bm::Map{}), true, true, {}, failure("bad_args"), false},
      {"a number as note", note_args(bm::Value(std::int64_t{5})), true, true, {}, failure("bad_args"), false},
      {"a note of spaces", note_args(text(" \t\n \xE3\x80\x80")), true, true, {}, failure("out_of_range", true), false},
      {"501 characters after trimming", note_args(text(long_note)), true, true, {}, failure("out_of_range", true),
       false},
      {"500 characters after trimming", note_args(text(full_note)), true, true, {}, kSuccess, true},
      {"a control character", note_args(text("a\x01z")), true, true, {}, failure("out_of_range", true), false},
      {"no reports setup", note_args(text("it froze")), false, true, {}, failure("out_of_range", true), false},
      {"no client", note_args(text("it froze")), true, false, {}, failure("no_server"), false},
      {"429", note_args(text("it froze")), true, true, {429, R"({"stored":1})"}, failure("rate_limited"), true},
      {"stored 1", note_args(text("it froze")), true, true, {200, R"({"stored":1})"}, kSuccess, true},
      {"stored true", note_args(text("it froze")), true, true, {200, R"({"stored":true})"}, failure("rate_limited"),
       true},
      {"stored 2", note_args(text("it froze")), true, true, {200, R"({"stored":2})"}, failure("rate_limited"), true},
      {"stored 1.0", note_args(text("it froze")), true, true, {200, R"({"stored":1.0})"}, failure("rate_limited"),
       true},
      {"an empty object", note_args(text("it froze")), true, true, {200, "{}"}, failure("rate_limited"), true},
      {"a body that is not JSON", note_args(text("it froze")), true, true, {200, "stored"}, failure("rate_limited"),
       true},
      {"500", note_args(text("it froze")), true, true, {500, ""}, failure("no_server"), true},
      {"404", note_args(text("it froze")), true, true, {404, ""}, failure("no_server"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row starts with no requests, so the count below belongs to this row
    // alone.
    ReportService service({c.reply});
    const auto answer =
        ask(c.args, c.client ? std::optional(http::Client(service.base())) : std::nullopt, c.setup ? &setup_ : nullptr);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(service.requests().size(), c.sent ? 1u : 0u);
  }
}

TEST_F(Asked, SendsOneTrimmedAskedReportWithoutATokenAndLogsNoNote) {
  ReportService service;
  // The encoder facts are set through a free function and not handed to the command, yet the
  // report must carry them.
  brindlet_reports::set_encoder_facts(brindlet_reports::Encoder{"x264", "chosen", {}});
  account_test::LogLines lines("reports");
  // The note starts with a no-break space and ends with a line break, so trimming has to know more
  // than the ASCII space.
  EXPECT_EQ(ask(note_args(text("\xC2\xA0 the picture froze \n")), http::Client(service.base()), &setup_), kSuccess);

  ASSERT_EQ(service.requests().size(), 1u);
  const auto request = service.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v2/reports");
  EXPECT_FALSE(request.has_header("Authorization")) << request.head;
  const auto body = request.json();
  ASSERT_EQ(body.at("reports").size(), 1u);
  const auto report = brindlet_reports::Report::from_json(body.at("reports").at(0).dump());
  ASSERT_TRUE(report);
  // check() gives a value when something is wrong with a report, so an empty result means it is
  // valid.
  EXPECT_FALSE(report->check());
  EXPECT_EQ(report->note, "the picture froze");
  EXPECT_EQ(report->kind, "asked");
  EXPECT_EQ(report->reason, "report_a_problem");
  EXPECT_EQ(report->program, "host");
  EXPECT_EQ(report->version, "0.3.8");
  EXPECT_EQ(report->channel, "release");
  EXPECT_EQ(report->at, kNow);
  EXPECT_EQ(report->id.size(), 16u);
  ASSERT_TRUE(report->encoder);
  EXPECT_EQ(report->encoder->chosen, "x264");
  // Reports are on: the install id is the one kept (made now, as none was).
  EXPECT_EQ(report->install, entry_test::slurp(setup_.folder / "install"));
  // Nothing is queued or counted against the filing limits.
  EXPECT_FALSE(fs::exists(setup_.folder / "queue"));
  EXPECT_FALSE(fs::exists(setup_.folder / "recent"));
  // The whole log is compared, so a further line, or the note's text in this one, would fail the
  // test.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"info sent " + report->id + " asked/report_a_problem (asked)"}));
}

TEST_F(Asked, AServerAnswering500IsLoggedWithItsStatus) {
  ReportService service({Reply{500, ""}});
  account_test::LogLines lines("reports");
  EXPECT_EQ(ask(note_args(text("secret words")), http::Client(service.base()), &setup_), failure("no_server"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"info an asked report: the server answered 500"}));
}

TEST_F(Asked, WithReportsOffTheInstallIdIsFreshAndInstallIsNeitherReadNorWritten) {
  const std::string kept = "0123456789abcdef0123456789abcdef";
  fs::create_directories(setup_.folder);
  // The presence of this file switches reports off. An asked report is still sent, because the
  // person chose to send it.
  entry_test::put(setup_.folder / "off", "");
  entry_test::put(setup_.folder / "install", kept);
  ReportService service;
  // A set drops duplicates, so two entries after two reports prove that the ids differ.
  std::set<std::string> installs;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ask(note_args(text("it froze")), http::Client(service.base()), &setup_), kSuccess);
  }
  for (const auto& request : service.requests()) {
    installs.insert(request.json().at("reports").at(0).at("install").get<std::string>());
  }
  EXPECT_EQ(installs.size(), 2u) << "a new id for every report";
  EXPECT_FALSE(installs.contains(kept));
  for (const auto& id : installs) EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(entry_test::slurp(setup_.folder / "install"), kept);

  // With reports on, a missing install file is made; with them off it must stay missing.
  fs::remove(setup_.folder / "install");
  EXPECT_EQ(ask(note_args(text("it froze")), http::Client(service.base()), &setup_), kSuccess);
  EXPECT_FALSE(fs::exists(setup_.folder / "install"));
}

TEST_F(Asked, AServerNotReachedIsNoServer) {
  // Opening a listener and closing it at once yields a port where nothing listens, so the
  // connection fails.
  std::uint16_t port = 0;
  ::close(page_test::loopback_listener(&port));
  account_test::LogLines lines("reports");
  EXPECT_EQ(ask(note_args(text("it froze")), http::Client("http://127.0.0.1:" + std::to_string(port)), &setup_),
            failure("no_server"));
  ASSERT_EQ(lines.lines().size(), 1u);
  // Only the start is compared, since the text in the brackets depends on the connection error.
  EXPECT_TRUE(lines.lines()[0].starts_with("info an asked report: the server was not reached (")) << lines.lines()[0];
}

}  // namespace
}  // namespace brindlet_app_host::reports
