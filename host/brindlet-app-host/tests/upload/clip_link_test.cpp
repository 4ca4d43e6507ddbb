// Clip links at a local service: the upload's link states, the removal, and
// what is logged.
#include "http/fake_service.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/upload/clip_link.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace {

using namespace http_test;
namespace upload = brindlet_app_host::upload;
namespace http = brindlet_app_host::http;
using Record = upload::ClipLinkRecord;

// The host program as the link tasks see it.
class ClipLinkFakeHost : public upload::LinkHost {
 public:
  // When set, it takes precedence over the service and brings its own token; when empty, links are
  // made at service_client.
  std::optional<upload::LinkTarget> clip_server_target;
  std::optional<http::Client> service_client;
  std::expected<std::string, std::string> token = std::string("session-token");
  // Raised only when session_token() is actually awaited, since an awaitable's body does not run
  // before that. A zero therefore proves that no sign-in took place.
  int sign_ins = 0;
  // Kept in call order, so tests can tell the first state shown from the final one.
  std::vector<std::pair<std::string, Record>> records;

  std::optional<upload::LinkTarget> clip_server() const override { return clip_server_target; }
  std::optional<http::Client> service() const override { return service_client; }
  boost::asio::awaitable<std::expected<std::string, std::string>> session_token() override {
    ++sign_ins;
    co_return token;
  }
  void record_link(const std::string& clip_id, const Record& record) override {
    records.emplace_back(clip_id, record);
  }
};

// Captures what the "rewind" logger writes during a test. The logger outlives the test, so the
// sink is added in SetUp and taken out again in TearDown; otherwise later tests would keep writing
// to it.
class ClipLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Logger name, level and text without a time, so that lines can be compared with fixed
    // strings.
    sink_->set_pattern("%n %l %v");
    brindlet_app_host::log::to("rewind")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = brindlet_app_host::log::to("rewind")->sinks();
    // Removes only this fixture's sink and leaves the logger's others in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Formatted lines include their line end, which comparisons have to allow for.
  std::vector<std::string> logged() { return sink_->last_formatted(); }

  std::shared_ptr<ClipLinkFakeHost> host_for(const FakeService& service) {
    auto host = std::make_shared<ClipLinkFakeHost>();
    host->service_client = http::Client(fmt::format("http://127.0.0.1:{}", service.port()));
    return host;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Begins with a zero byte, so a body handled as a C string would arrive empty.
const auto mp4 = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 1, 2, 3});

TEST_F(ClipLinks, Paths) {
  EXPECT_EQ(upload::upload_path(upload::Audience::link, std::nullopt), "/api/v2/clips?audience=link");
  // Escaping works on UTF-8 bytes, so "í" becomes %C3%AD. The "&" must become %26, or it would
  // begin another query parameter.
  EXPECT_EQ(upload::upload_path(upload::Audience::friends, "Ana María & co"),
            "/api/v2/clips?audience=friends&maker=Ana%20Mar%C3%ADa%20%26%20co");
  // An empty maker is still sent as "maker="; only a missing one, as in the first check, leaves
  // the parameter out.
  EXPECT_EQ(upload::upload_path(upload::Audience::private_, ""), "/api/v2/clips?audience=private&maker=");
  // The slashes and "?" are escaped, so the whole id stays one path segment and cannot turn into
  // other segments or a query.
  EXPECT_EQ(upload::removal_path("ab/../c?d"), "/api/v2/clips/ab%2F..%2Fc%3Fd");
}

TEST_F(ClipLinks, UploadAnswersAndTheirRecords) {
  struct Case {
    std::string answer;
    Record end;
    std::string log;  // the warning, or empty
  };
  const auto aud = upload::Audience::friends;
  // A missing or fractional expires_at is recorded as 0, while -5 is kept as it is; a url that is
  // not text becomes empty but the link still counts as ready. A 202 is a failure although it is a
  // 2xx status. A JSON refusal without an "error" field gives the code "server", whereas an
  // unreadable answer gives "no_server". The last case announces 50 bytes but sends only the 7 of
  // {"url": and so is cut short.
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\n\r\n{\"url\":\"https://s/c/1\",\"expires_at\":1800000000}",
       Record::ready_at(aud, "https://s/c/1", 1800000000), ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"url\":\"https://s/c/2\",\"other\":true}",
       Record::ready_at(aud, "https://s/c/2", 0), ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"url\":\"u\",\"expires_at\":1.5}", Record::ready_at(aud, "u", 0), ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"url\":7,\"expires_at\":-5}", Record::ready_at(aud, "", -5), ""},
      {"HTTP/1.1 202 Accepted\r\n\r\n{\"error\":\"busy\"}", Record::failed_with(aud, "busy"),
       "rewind warning clip c1: link not made: the server answered 202: busy"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n{\"message\":\"no\"}", Record::failed_with(aud, "server"),
       "rewind warning clip c1: link not made: the server answered 403: server"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n<html>", Record::failed_with(aud, "no_server"),
       "rewind warning clip c1: link not made: answer: "},
      {"HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\n{\"url\":", Record::failed_with(aud, "no_server"),
       "rewind warning clip c1: link not made: answer cut short"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.serve_once(c.answer);
    auto host = host_for(service);
    run(upload::share_clip("c1", mp4, aud, "Bo", host));
    const std::string request = service.received();
    // Compares the complete request, so header order and spelling matter here. The explicit length
    // of 4 keeps the zero byte in the expected body.
    EXPECT_EQ(request, "POST /api/v2/clips?audience=friends&maker=Bo HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(service.port()) +
                           "\r\nAuthorization: Bearer session-token\r\nContent-Type: video/mp4\r\n"
                           "Content-Length: 4\r\nConnection: close\r\n\r\n" +
                           std::string("\0\1\2\3", 4));
    // Two records for every outcome: first on its way, then the end state.
    ASSERT_EQ(host->records.size(), 2u) << c.answer;
    EXPECT_EQ(host->records[0].first, "c1");
    EXPECT_EQ(host->records[0].second, Record::on_its_way_for(aud));
    EXPECT_EQ(host->records[1].second, c.end) << c.answer;
    const auto lines = logged();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.answer;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.answer;
      // Only the beginning is compared, because the line end follows, and after "answer: " the
      // detail of the reading error.
      EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log);
    }
    // Swaps in an empty ring buffer for the next case; otherwise warnings from earlier cases would
    // be counted again. SetUp has to follow, since the framework calls TearDown once more at the
    // end.
    TearDown();
    SetUp();
  }
}

TEST_F(ClipLinks, WhereLinksAreMade) {
  {
    // No service and no clip server: failed at once, after showing the link on its way.
    auto host = std::make_shared<ClipLinkFakeHost>();
    run(upload::share_clip("c2", mp4, upload::Audience::link, std::nullopt, host));
    ASSERT_EQ(host->records.size(), 2u);
    EXPECT_EQ(host->records[1].second, Record::failed_with(upload::Audience::link, "no_server"));
    EXPECT_EQ(host->sign_ins, 0);
  }
  {
    // A failed sign-in records its code.
    FakeService service;
    auto host = host_for(service);
    // No answer is queued at the service, because the failed sign-in must end the task before any
    // upload.
    host->token = std::unexpected(std::string("signed_out"));
    run(upload::share_clip("c3", mp4, upload::Audience::link, std::nullopt, host));
    ASSERT_EQ(host->records.size(), 2u);
    EXPECT_EQ(host->records[1].second, Record::failed_with(upload::Audience::link, "signed_out"));
  }
  {
    // A clip server takes the service's place, with its own token and no sign-in.
    FakeService clip_server;
    clip_server.serve_once("HTTP/1.1 201 Created\r\n\r\n{\"url\":\"x\",\"expires_at\":1}");
    auto host = std::make_shared<ClipLinkFakeHost>();
    host->clip_server_target =
        upload::LinkTarget{http::Client(fmt::format("http://localhost:{}", clip_server.port())), "env-token"};
    run(upload::share_clip("c4", mp4, upload::Audience::private_, std::nullopt, host));
    EXPECT_EQ(host->sign_ins, 0);
    EXPECT_NE(clip_server.received().find("Authorization: Bearer env-token\r\n"), std::string::npos);
    // The end state keeps the requested audience, url and expiry, just as with the service.
    EXPECT_EQ(host->records.back().second, Record::ready_at(upload::Audience::private_, "x", 1));
  }
}

TEST_F(ClipLinks, Removal) {
  struct Case {
    std::string answer;
    std::string log;
  };
  // A 404 is as quiet as a success, even with an error code in its body. For other failures the
  // code from the body is logged, or "server" when the body is not JSON; here an unreadable body
  // does not hide the status, as it does for uploads.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"no_such_id\"}", ""},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"error\":\"down\"}",
       "rewind warning clip c9: the link was not removed: the server answered 500: down"},
      {"HTTP/1.1 503 Oops\r\n\r\n<html>",
       "rewind warning clip c9: the link was not removed: the server answered 503: server"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.serve_once(c.answer);
    auto host = host_for(service);
    run(upload::remove_link("L/1", "c9", host));
    // The id L/1 is escaped to L%2F1. The request has no body but still carries the same
    // Content-Type as an upload, with a length of 0.
    EXPECT_EQ(service.received(), "DELETE /api/v2/clips/L%2F1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(service.port()) +
                                      "\r\nAuthorization: Bearer session-token\r\n"
                                      "Content-Type: video/mp4\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
    // Removal never touches the link record; a failure shows only in the log.
    EXPECT_TRUE(host->records.empty());
    const auto lines = logged();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.answer;
    } else {
      // The expected text is complete here, so the whole line is compared, including its line end.
      EXPECT_EQ(lines, std::vector<std::string>{c.log + "\n"});
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
