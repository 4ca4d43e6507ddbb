// The HTTP client against a local service, plain and over TLS.
#include "http/fake_service.hpp"

#include "brindlet_app_host/http/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace {

using namespace http_test;
namespace http = brindlet_app_host::http;

// The tests share one certificate because making it runs the openssl program. They only read it,
// so their order does not matter. A test that needs other names in the certificate makes its own.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificate_ = new TestCertificate(); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  // A client for the TLS service that trusts the test's certificate.
  http::Client tls_client(const FakeService& service, std::string_view host = "localhost") {
    http::Client client(fmt::format("https://{}:{}/", host, service.port()));
    auto roots = http::read_server_ca(certificate_->cert);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions.
    EXPECT_TRUE(roots.has_value());
    client.set_extra_roots(*roots);
    return client;
  }

  static TestCertificate* certificate_;
};
// A static member that is not inline needs this one definition outside the class. It stays null
// until SetUpTestSuite runs.
TestCertificate* HttpClient::certificate_ = nullptr;

TEST_F(HttpClient, SendsTheHeadAsListedAndReadsTheAnswerOverTls) {
  FakeService service(certificate_);
  service.serve_once("HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  // The temporary client lives until the end of this full expression, and run() finishes the task
  // within it, so the coroutine may refer to the client throughout. Storing the task and running
  // it in a later statement would lose that.
  const auto answer = run(http::request(tls_client(service), "POST", "/api/v2/x?q=a%20b", "tok-1",
                                        "video/mp4", bytes_of("abc")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  // received() joins the service's thread before it returns the text, so the string is not read
  // while still being written. The query's %20 arrives as given: the path is not encoded a second
  // time.
  EXPECT_EQ(service.received(),
            fmt::format("POST /api/v2/x?q=a%20b HTTP/1.1\r\nHost: localhost:{}\r\n"
                        "Authorization: Bearer tok-1\r\nContent-Type: video/mp4\r\n"
                        "Content-Length: 3\r\nConnection: close\r\n\r\nabc",
                        service.port()));
}

TEST_F(HttpClient, PostJsonWithoutValueAndAnIpAddress) {
  FakeService service(certificate_);
  service.serve_once("HTTP/1.1 200 OK\r\n\r\n");
  const auto answer =
      run(http::post_json(tls_client(service, "127.0.0.1"), "GET", "/s", std::nullopt, std::nullopt));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.is_null());
  EXPECT_EQ(service.received(),
            fmt::format("GET /s HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n",
                        service.port()));
}

TEST_F(HttpClient, AnswersOverTls) {
  struct Case {
    std::string name;
    std::string answer;
    Ending ending;
    std::optional<std::string> body;  // none: the request fails
    std::string error;
  };
  // A sized or chunked body knows its own end, so it is accepted even when TCP drops without
  // close_notify. A body that runs to the close has only close_notify to vouch for it: "until
  // close" is taken with notify, "until cl" with drop is refused. The spellings Chunked and
  // transfer-encoding show that case is ignored in both the value and the header name.
  const std::vector<Case> cases = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Ending::drop, "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       Ending::notify, "hello world", ""},
      {"chunked without close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", Ending::drop, "hi", ""},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", Ending::notify, "until close", ""},
      {"cut chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor",
       Ending::notify, std::nullopt, "answer cut short"},
      {"cut sized body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", Ending::notify,
       std::nullopt, "answer cut short"},
      {"cut at the TCP level", "HTTP/1.1 200 OK\r\n\r\nuntil cl", Ending::drop, std::nullopt,
       "answer cut short"},
      {"head without its end", "HTTP/1.1 200 OK\r\nX: y\r\n", Ending::notify, std::nullopt, "no answer"},
      {"nothing", "", Ending::notify, std::nullopt, "no answer"},
  };
  for (const auto& c : cases) {
    FakeService service(certificate_);
    service.serve_once(c.answer, c.ending);
    const auto answer = run(http::request(tls_client(service), "GET", "/", std::nullopt, "text/plain", {}));
    if (c.body) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->body, *c.body) << c.name;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    service.received();
  }
}

// The blocks fail at different points: an unknown issuer, a known issuer with the wrong name, and
// no handshake at all. Leaving a block destroys its service, which joins the thread, so no
// connection runs on into the next one.
TEST_F(HttpClient, TlsFailures) {
  {
    // Not trusted: the system's roots do not know the test's certificate.
    FakeService service(certificate_);
    service.serve_once("HTTP/1.1 200 OK\r\n\r\n");
    const auto answer = run(http::request(http::Client(fmt::format("https://localhost:{}", service.port())),
                                          "GET", "/", std::nullopt, "text/plain", {}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("certificate verify failed"), std::string::npos) << answer.error();
  }
  {
    // A trusted certificate for another name.
    const TestCertificate other("DNS:other.example");
    FakeService service(&other);
    service.serve_once("HTTP/1.1 200 OK\r\n\r\n");
    http::Client client(fmt::format("https://localhost:{}", service.port()));
    // Trusting this certificate rules out the issuer as the cause: what is left to fail is the
    // name, since it lists only other.example and the client dials localhost.
    client.set_extra_roots(*http::read_server_ca(other.cert));
    const auto answer = run(http::request(client, "GET", "/", std::nullopt, "text/plain", {}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("certificate verify failed"), std::string::npos) << answer.error();
  }
  {
    // A plain server that closes during the handshake.
    FakeService service;
    service.serve_once("", Ending::at_once);
    const auto answer = run(http::request(tls_client(service), "GET", "/", std::nullopt, "text/plain", {}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "tls handshake eof");
  }
}

TEST_F(HttpClient, PlainHttpAndNoAnswer) {
  FakeService service;
  // The status does not read as a number, so it becomes 0 while the request still succeeds. With
  // no length given, the body runs to the end of the connection. The token may travel over plain
  // http here because the address is loopback.
  service.serve_once("HTTP/1.1 abc Whatever\r\n\r\nbody");
  auto answer = run(http::request(http::Client(fmt::format("http://127.0.0.1:{}", service.port())),
                                  "DELETE", "/x", "tok", "video/mp4", {}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 0);
  EXPECT_EQ(answer->body, "body");
  EXPECT_EQ(service.received(),
            fmt::format("DELETE /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\n"
                        "Content-Type: video/mp4\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        service.port()));

  // A plain server that stops after its head lines.
  service.serve_once("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  answer = run(http::request(http::Client(fmt::format("http://localhost:{}", service.port())), "GET",
                             "/", std::nullopt, "text/plain", {}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "no answer");
}

// Over plain HTTP the end of the connection says nothing about the answer's
// end: a body cut short is refused by what the head or the chunks declare, by
// the request and by post_json alike (which would otherwise read the part as
// JSON, or as null).
TEST_F(HttpClient, AnAnswerCutShortIsRefusedOverPlainHttp) {
  struct Case {
    const char* what;
    std::string answer;
  };
  // The part that arrives, {"ok":true}, is 11 bytes and valid JSON by itself, so parsing could not
  // reveal the cut. Only the framing does: 20 bytes declared against 11, no zero chunk after the B
  // (11) chunk, or a size line "q" that is no hexadecimal number.
  const std::vector<Case> cases = {
      {"a body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"ok\":true}"},
      {"a chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nB\r\n{\"ok\":true}\r\n"},
      {"a chunk size that does not read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nB\r\n{\"ok\":true}\r\nq\r\nx\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    FakeService service;
    const http::Client client(fmt::format("http://127.0.0.1:{}", service.port()));
    service.serve_once(c.answer);
    const auto answer = run(http::request(client, "GET", "/", std::nullopt, "text/plain", {}));
    ASSERT_FALSE(answer.has_value()) << c.what << ": gave " << answer->body;
    EXPECT_EQ(answer.error(), "answer cut short") << c.what;
    service.received();

    // One script serves one connection, so it is set again before the second request.
    service.serve_once(c.answer);
    const auto json = run(http::post_json(client, "POST", "/", std::nullopt, nlohmann::json{{"a", 1}}));
    ASSERT_FALSE(json.has_value()) << c.what << ": gave " << json->body.dump();
    EXPECT_EQ(json.error(), "answer cut short") << c.what;
    service.received();
  }
  // The same answers whole are taken.
  FakeService service;
  // The chunked case from above with its zero chunk added: the refusals come from the missing end,
  // not from the content.
  service.serve_once("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nB\r\n{\"ok\":true}\r\n0\r\n\r\n");
  const auto whole = run(http::post_json(http::Client(fmt::format("http://127.0.0.1:{}", service.port())), "POST",
                                         "/", std::nullopt, std::nullopt));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->body, nlohmann::json({{"ok", true}}));
}

TEST_F(HttpClient, RefusedBeforeConnecting) {
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ftp://localhost", std::nullopt, "/", "not an http(s) address: ftp://localhost"},
      {"HTTP://localhost", std::nullopt, "/", "not an http(s) address: HTTP://localhost"},
      {"localhost:80", std::nullopt, "/", "not an http(s) address: localhost:80"},
      {"https://bad!name", std::nullopt, "/", "invalid dns name"},
      // A bearer token over plain http goes only to this computer; 0.0.0.0 is
      // no loopback address (and would reach only this machine anyway).
      {"http://0.0.0.0:9", "secret", "/", "refused: a bearer token is sent over plain http only to "
                                          "this computer; use https"},
      {"http://127.0.0.1:9", "sec\r\nret", "/", "refused: a line break in the request"},
      {"http://127.0.0.1:9", std::nullopt, "/a\nb", "refused: a line break in the request"},
  };
  for (const auto& c : cases) {
    const auto answer =
        run(http::request(http::Client(c.base), "GET", c.path, c.token, "text/plain", {}));
    ASSERT_FALSE(answer.has_value()) << c.base;
    EXPECT_EQ(answer.error(), c.error) << c.base;
  }
}

TEST_F(HttpClient, ConnectionRefusedIsTheSystemsText) {
  std::uint16_t port = 0;
  // Binding first and closing again yields a port that was free a moment ago, which is surer to
  // refuse than a fixed number.
  const int fd = page_test::loopback_listener(&port);
  ::close(fd);  // the port is now closed
  const auto answer = run(http::request(http::Client(fmt::format("http://127.0.0.1:{}", port)), "GET",
                                        "/", "tok", "text/plain", {}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Connection refused");
}

TEST_F(HttpClient, IdleLimitEndsAStalledAnswer) {
  std::uint16_t port = 0;
  const int listener = page_test::loopback_listener(&port);  // accepts (backlog) but never answers
  http::Client client(fmt::format("http://127.0.0.1:{}", port));
  // The kernel completes the connection from the backlog, so connecting and sending succeed and
  // the wait for the answer is what runs into this limit.
  client.idle_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = run(http::request(client, "GET", "/", std::nullopt, "text/plain", {}));
  ::close(listener);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "timed out");
  // Wide enough for a slow machine, yet well under the 20 seconds after which run() gives up, so
  // it is the client's own limit that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpClient, RequestLimitEndsADrippingAnswer) {
  // One byte every 100 ms keeps the connection far from its idle limit for
  // as long as the server likes.
  std::uint16_t port = 0;
  const int listener = page_test::loopback_listener(&port);
  // Both are shared between the test and the server thread, hence atomic: the test sets stop, and
  // reads dripped while the server may still be sending.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> dripped{0};
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    // Bounds the wait for a client that never connects; a bare accept would block for good and the
    // join at the end with it.
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The head alone is 41 bytes, over four seconds at this pace, so the 1.5 second limit strikes
    // while the head is still coming in. The limit therefore covers the head and not just the
    // body.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x');
    for (; dripped < answer.size() && !stop; ++dripped) {
      // Fails once the client has closed its end, which stops the dripping. MSG_NOSIGNAL turns the
      // broken pipe into an error return; SIGPIPE would end the whole test program.
      if (::send(fd, &answer[dripped], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });
  struct Ending {  // the server stops even when the client task never ends
    std::atomic<bool>& stop;
    std::thread& server;
    int listener;
    // Runs on a failed ASSERT and on an exception from run() too. The order matters: stop lets the
    // loop end, join waits for it, and only then is the listener closed, because the thread uses
    // it. Destroying a thread that was not joined would terminate the program.
    ~Ending() {
      stop = true;
      if (server.joinable()) server.join();
      ::close(listener);
    }
  };
  // Declared after the thread and the flags, so it is destroyed before them and the references it
  // and the lambda hold are still valid.
  const Ending ending{stop, server, listener};
  http::Client client(fmt::format("http://127.0.0.1:{}", port));
  // Ten times the gap between two bytes, so the idle limit keeps being renewed and only the
  // request limit can end this.
  client.idle_limit = std::chrono::milliseconds(1000);
  client.request_limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = run(http::request(client, "GET", "/", std::nullopt, "text/plain", {}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "timed out");
  // Above the idle limit of 1000 ms, which shows that the request limit of 1500 ms ended it; the
  // 100 ms below that are slack for timing.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));  // the whole answer would take 105 s
  EXPECT_GT(dripped.load(), 3u);             // bytes did come meanwhile
}

}  // namespace
