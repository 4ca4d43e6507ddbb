// The client against scripted servers on the loopback interface, plain and TLS.
#include "brindlet_update/http.hpp"

#include "support/client_run.hpp"
#include "support/loopback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using brindlet_update::http::Options;
using update_test::answer;
using update_test::fetch;
using update_test::LoopbackServer;
using update_test::Peer;

// Two seconds are ample on loopback and keep a hanging test short. Tests that wait for the limit
// to run out use 300 ms instead.
const Options quick{.extra_roots = {}, .time_limit = 2s, .stop = nullptr, .lookup = {}};

// Makes the script for one connection. The bytes are captured by value because the script runs
// after this function has returned. The request is read before answering, since closing a socket
// with unread data can reset the connection and lose the answer.
LoopbackServer::Script reply(std::string bytes) {
  return [bytes](Peer& peer) {
    peer.read_request();
    peer.send(bytes);
  };
}

// The path is appended as it is, and may be empty to test an address that ends at the port.
std::string local(const LoopbackServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(HttpLoopback, TheRequestBytesExactlyWithAndWithoutRange) {
  // The scripts answer one connection each, in this order, so the first fetch gets the 200 and the
  // second the 206.
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 2\r\n", "ok")),
                         reply(answer("206 Partial Content", "Content-Range: bytes 7-9/10\r\nContent-Length: 3\r\n", "789"))});
  // The query is part of the request, but the fragment "#top" stays with the client and must not
  // appear below.
  const auto whole = fetch(quick, local(server, "/u/release/manifest.json?x=1#top"));
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "ok");
  // An empty path is sent as "/", and the offset 7 becomes the open range "bytes=7-".
  const auto part = fetch(quick, local(server, ""), 7);
  EXPECT_EQ(part.error, "");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "789");

  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The comparison covers the whole request, so a header added, dropped or moved in the client
  // shows up here. Host includes the port because it is not the default one.
  EXPECT_EQ(requests[0], "GET /u/release/manifest.json?x=1 HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: brindlet/0.3.8\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET / HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: brindlet/0.3.8\r\nAccept-Encoding: identity\r\nRange: bytes=7-\r\n"
                             "Connection: close\r\n\r\n");
}

TEST(HttpLoopback, ASilentServerEndsTheRequestAfterOneLimit) {
  // The script holds the connection open until the client leaves. Returning at once would close
  // it, and the client would see an ended answer instead of silence.
  LoopbackServer server({[](Peer& peer) {
    peer.read_request();
    peer.wait_closed(10s);
  }});
  const Options short_limit{.extra_roots = {}, .time_limit = 300ms, .stop = nullptr, .lookup = {}};
  const auto start = std::chrono::steady_clock::now();
  const auto got = fetch(short_limit, local(server, "/m"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.error, "the server stopped sending");
  // The lower bound shows that the client really waited for its limit. The upper bound, well below
  // the server's 10 s, shows that the client was the one to give up.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpLoopback, ASilentBodyEndsAfterOneLimitToo) {
  LoopbackServer server({[](Peer& peer) {
    peer.read_request();
    // Three of ten bytes arrive and then nothing, so the limit must also hold while a body is
    // being read.
    peer.send(answer("200 OK", "Content-Length: 10\r\n", "abc"));
    peer.wait_closed(10s);
  }});
  const auto got = fetch(Options{.extra_roots = {}, .time_limit = 300ms, .stop = nullptr, .lookup = {}}, local(server, "/m"));
  EXPECT_EQ(got.body, "abc");
  EXPECT_EQ(got.error, "the server stopped sending");
}

TEST(HttpLoopback, ThreeRedirectsAreFollowedAndAFourthRefused) {
  std::vector<LoopbackServer::Script> scripts;
  // Three redirects may be followed, so the answer to the fourth request is the one refused: four
  // requests reach the server and a fifth is never sent.
  for (int i = 1; i <= 4; ++i) {
    scripts.push_back(reply(answer("302 Found", "Location: /hop" + std::to_string(i) + "\r\nContent-Length: 0\r\n", "")));
  }
  LoopbackServer four(std::move(scripts));
  EXPECT_EQ(fetch(quick, local(four, "/start")).error, "too many redirects");
  EXPECT_EQ(four.requests().size(), 4u);

  // Different redirect statuses are treated alike, and the lower-case "location" is found too.
  LoopbackServer three({reply(answer("301 Moved", "Location: /a\r\n", "")),
                        reply(answer("307 Temporary", "Location: /b?c\r\n", "")),
                        reply(answer("308 Permanent", "location: /d\r\n", "")),
                        reply(answer("200 OK", "Content-Length: 4\r\n", "done"))});
  const auto got = fetch(quick, local(three, "/start"), 5);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "done");
  const auto requests = three.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(three.port()) + "\r\n";
  // The blank after each path ends it, so "/a" could not pass for a longer path.
  const char* paths[] = {"GET /start ", "GET /a ", "GET /b?c ", "GET /d "};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(requests[i].starts_with(paths[i])) << requests[i];
    EXPECT_THAT(requests[i], ::testing::HasSubstr(host));
    EXPECT_THAT(requests[i], ::testing::HasSubstr("Range: bytes=5-\r\n"));  // the offset stays
  }
}

TEST(HttpLoopback, RedirectTargetsThatAreRefused) {
  struct Case {
    std::string headers;
    std::string error;
  };
  // A target must start with a single slash or be a full address: "other/place" is relative, and
  // "//" would name another host. Plain http is refused for a host that is not this computer. The
  // literal with \x7f is split because "b" is a hex digit and would be read as part of the escape.
  // In the error that byte is written out.
  const Case cases[] = {
      {"Content-Length: 0\r\n", "a redirect without Location"},
      {"Location: other/place\r\n", "a redirect to other/place"},
      {"Location: //elsewhere.example/x\r\n", "a redirect to //elsewhere.example/x"},
      {"Location: /a\x7f" "b\r\n", "a redirect to /a\\x7fb"},
      {"Location: http://elsewhere.example/x\r\n", "plain http only to this computer: http://elsewhere.example/x"},
      {"Location: gopher://localhost/x\r\n", "not an address this client speaks to: gopher://localhost/x"},
  };
  for (const auto& c : cases) {
    LoopbackServer server({reply(answer("303 See Other", c.headers, ""))});
    EXPECT_EQ(fetch(quick, local(server, "/")).error, c.error) << c.headers;
  }
}

TEST(HttpLoopback, ARedirectToAFullAddressMovesThere) {
  // The target has to exist first, because its port goes into the other server's Location.
  LoopbackServer target({reply(answer("200 OK", "Content-Length: 5\r\n", "there"))});
  LoopbackServer first({reply(answer("302 Found", "Location: http://localhost:" + std::to_string(target.port()) + "/t\r\n", ""))});
  const auto got = fetch(quick, local(first, "/"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "there");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(target.requests()[0].starts_with("GET /t HTTP/1.1\r\nHost: localhost:" + std::to_string(target.port())));
}

// A name lookup that does not come back holds nothing up: a stop or the time
// limit ends the request at once and its runtime with it, and the lookup's
// late answer lands in memory it still shares.
TEST(HttpLoopback, ALookupInFlightIsAbandonedOnStopAndAtTheLimit) {
  struct Case {
    const char* what;
    bool stop;
    std::string error;
  };
  const Case cases[] = {{"a stop", true, "stopped"}, {"the limit", false, "connecting took too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup blocks on this promise until the test opens it, so it is certain to be in flight
    // when the request ends.
    auto gate = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The lookup holds its own shares of the future and the flag, because it goes on running after
    // fetch has returned.
    Options options{.extra_roots = {},
                    .time_limit = c.stop ? 30s : 300ms,
                    .stop = std::make_shared<brindlet_update::StopSignal>(),
                    .lookup = [opened = gate->get_future().share(), finished](const std::string&)
                        -> std::expected<std::vector<std::string>, std::string> {
                      opened.wait();
                      finished->store(true);
                      return std::vector<std::string>{"127.0.0.1"};
                    }};
    std::thread stopper;
    if (c.stop) {
      // The thread takes its own share of the signal, and waits 200 ms so that the request is
      // already inside the lookup.
      stopper = std::thread([stop = options.stop] {
        std::this_thread::sleep_for(200ms);
        stop->request_stop();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const auto got = fetch(options, "http://localhost:9/x");
    const auto took = std::chrono::steady_clock::now() - start;
    // In the case of the limit no thread was started, and joining an empty std::thread would
    // throw.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(got.error, c.error);
    EXPECT_LT(took, 3s);
    // This check must come before the gate opens: until then the flag can be set only if the
    // lookup did not wait.
    EXPECT_FALSE(finished->load()) << "the request waited for the lookup";
    gate->set_value();
    // The abandoned lookup finishes on its own thread, so the test polls for it, 200 times 10 ms
    // or about two seconds at most.
    for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished->load());
  }
}

TEST(HttpLoopback, ANameIsLookedUpThroughTheGivenLookup) {
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 2\r\n", "ok"))});
  std::vector<std::string> asked;
  Options options = quick;
  options.lookup = [&asked](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    // What is recorded is what the lookup is given: the host name without scheme, port or path.
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  const auto got = fetch(options, "http://localhost:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
  // A failed lookup is its text; an address is never looked up.
  options.lookup = [&asked](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    asked.push_back(host);
    return std::unexpected(std::string("Host not found (authoritative)"));
  };
  // The text of the failed lookup comes back unchanged, with nothing put in front of it.
  EXPECT_EQ(fetch(options, "http://localhost:1/x").error, "Host not found (authoritative)");
  EXPECT_EQ(fetch(options, "http://127.0.0.1:1/x").error, "Connection refused");
  // One entry comes from each of the two lookups of localhost. The numeric address added none,
  // though it was fetched with the same options.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "localhost"}));
}

TEST(HttpLoopback, AnErrorStatusIsHandedBack) {
  // An error status is still a complete answer: error stays empty, and the caller has to look at
  // the status.
  LoopbackServer server({reply(answer("404 Not Found", "Content-Length: 4\r\n", "gone"))});
  const auto got = fetch(quick, local(server, "/x"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "gone");
}

TEST(HttpLoopback, ACloseMidBodyEndsTheAnswerEarly) {
  // The first answer stops at 100 of 1000 bytes. In the second, the chunk size 64 is hexadecimal
  // for 100, and only 50 bytes follow. Both bodies are handed out as far as they came.
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 1000\r\n", std::string(100, 'b'))),
                         reply(answer("200 OK", "Transfer-Encoding: chunked\r\n", "64\r\n" + std::string(50, 'c')))});
  const auto counted = fetch(quick, local(server, "/"));
  EXPECT_EQ(counted.body, std::string(100, 'b'));
  EXPECT_EQ(counted.error, "the answer ended early");
  const auto chunked = fetch(quick, local(server, "/"));
  EXPECT_EQ(chunked.body, std::string(50, 'c'));
  EXPECT_EQ(chunked.error, "the answer ended early");
}

TEST(HttpLoopback, NothingListeningIsTheSystemsText) {
  std::uint16_t port = 0;
  {
    LoopbackServer closed({});
    // The port is taken from a server that is gone when the block ends, so it is a number the
    // system just gave out and on which nothing listens any more.
    port = closed.port();
  }
  EXPECT_EQ(fetch(quick, "http://127.0.0.1:" + std::to_string(port) + "/").error, "Connection refused");
}

// A listener whose queue is full leaves further connection attempts unanswered.
TEST(HttpLoopback, AConnectThatIsNotAnsweredEndsAfterOneLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the system choose a free one. getsockname below reads back
  // which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t len = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  ::listen(listener, 0);
  std::vector<int> queued;
  // A queue length of 0 still admits a connection on Linux, so several attempts are made to fill
  // it. The sockets are non-blocking because the attempts that find no room would otherwise hang
  // the test itself.
  for (int i = 0; i < 3; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Gives these attempts time to occupy the queue before the client makes its own.
  std::this_thread::sleep_for(100ms);

  const auto start = std::chrono::steady_clock::now();
  const auto got = fetch(Options{.extra_roots = {}, .time_limit = 300ms, .stop = nullptr, .lookup = {}},
                         "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  EXPECT_EQ(got.error, "connecting took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The sockets stay open until here, since closing them earlier could free room in the queue.
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(HttpLoopback, IPv6Loopback) {
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 2\r\n", "v6"))}, nullptr, true);
  // The brackets keep the colons of the address apart from the one before the port, and they are
  // repeated in the Host header.
  const auto got = fetch(quick, "http://[::1]:" + std::to_string(server.port()) + "/six");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "v6");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], ::testing::HasSubstr("Host: [::1]:" + std::to_string(server.port()) + "\r\n"));
}

// TLS against certificates of a test CA, trusted through SSL_CERT_FILE as the
// system's roots.
class HttpsLoopback : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the tests of this suite. The process number in
  // the folder's name keeps runs at the same time out of each other's files.
  static void SetUpTestSuite() {
    trusted_ = new update_test::TrustedPki(std::filesystem::path(::testing::TempDir()) /
                                           ("update-http-pki-" + std::to_string(::getpid())));
    pki_ = &trusted_->pki();
  }
  static void TearDownTestSuite() {
    // pki_ points into this object and owns nothing, so it is cleared together with it and not
    // deleted.
    delete trusted_;
    pki_ = nullptr;
  }
  static update_test::TrustedPki* trusted_;
  static const update_test::TestPki* pki_;
};
update_test::TrustedPki* HttpsLoopback::trusted_ = nullptr;
const update_test::TestPki* HttpsLoopback::pki_ = nullptr;

TEST_F(HttpsLoopback, ACertificateOfTheTrustedCaIsAccepted) {
  // Both answers come from one certificate, which therefore has to be valid for the name localhost
  // and for the address 127.0.0.1.
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 6\r\n", "secure")),
                         reply(answer("200 OK", "Transfer-Encoding: chunked\r\n", "2\r\nip\r\n0\r\n\r\n"))},
                        &pki_->server);
  const auto by_name = fetch(quick, "https://localhost:" + std::to_string(server.port()) + "/m");
  EXPECT_EQ(by_name.error, "");
  EXPECT_EQ(by_name.body, "secure");
  const auto by_address = fetch(quick, "https://127.0.0.1:" + std::to_string(server.port()) + "/m");
  EXPECT_EQ(by_address.error, "");
  EXPECT_EQ(by_address.body, "ip");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(server.requests()[0], ::testing::HasSubstr("Host: localhost:" + std::to_string(server.port()) + "\r\n"));
}

TEST_F(HttpsLoopback, ACertificateOfAnotherCaIsTheTlsLibrarysText) {
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 2\r\n", "no"))}, &pki_->other_server);
  const auto got = fetch(quick, "https://localhost:" + std::to_string(server.port()) + "/m");
  EXPECT_THAT(got.error, ::testing::HasSubstr("certificate verify failed"));
  // The handshake fails before the request is sent, so the server never learns what was asked for.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsLoopback, TheOtherCaAsAnExtraRootIsTrusted) {
  std::ifstream in(pki_->other_ca.cert);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads from pem's memory without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // A null pointer makes i2d_X509 allocate the buffer itself and return its length. That buffer
  // belongs to OpenSSL's allocator and must be released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(certificate, &der);
  Options with_root = quick;
  // An extra root is given as DER bytes, not PEM. They are copied into the options here, before
  // the buffer is freed.
  with_root.extra_roots.emplace_back(der, der + len);
  OPENSSL_free(der);
  X509_free(certificate);
  BIO_free(bio);

  // This is the certificate refused in the test above, so the extra root is what makes the
  // difference.
  LoopbackServer server({reply(answer("200 OK", "Content-Length: 3\r\n", "yes"))}, &pki_->other_server);
  const auto got = fetch(with_root, "https://localhost:" + std::to_string(server.port()) + "/m");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "yes");
}

TEST_F(HttpsLoopback, NoRedirectFromHttpsToHttpEvenOnThisComputer) {
  // Plain http to this computer is allowed when asked for directly, as the tests above do. Coming
  // from https it is refused all the same.
  LoopbackServer plain({reply(answer("200 OK", "Content-Length: 2\r\n", "no"))});
  LoopbackServer server({reply(answer("302 Found", "Location: " + local(plain, "/down") + "\r\n", ""))}, &pki_->server);
  const auto got = fetch(quick, "https://localhost:" + std::to_string(server.port()) + "/m");
  EXPECT_EQ(got.error, "a redirect from https to http");
  // Not even a connection was opened: the target is judged before the client goes there.
  EXPECT_EQ(plain.accepted(), 0);
}

TEST_F(HttpsLoopback, AServerThatNeverShakesHandsEndsAfterOneLimit) {
  // The connection is accepted but no TLS bytes are sent, so connecting succeeds and the limit
  // runs out in the handshake, which has its own error text.
  LoopbackServer silent({[](Peer& peer) { peer.wait_closed(10s); }});
  const auto got = fetch(Options{.extra_roots = {}, .time_limit = 300ms, .stop = nullptr, .lookup = {}},
                         "https://127.0.0.1:" + std::to_string(silent.port()) + "/m");
  EXPECT_EQ(got.error, "the TLS handshake took too long");
}

TEST(HttpsNames, AHostThatIsNoServerNameIsRefusedBeforeConnecting) {
  // The hosts have a label ending in a hyphen, an empty label, a label starting with a hyphen, a
  // control character, and brackets around something that is no IPv6 address. The error is the
  // same for each and is not one of a lookup or a connection.
  for (const char* address : {"https://bad_name-.example/", "https://a..b/", "https://-a.example/",
                              "https://a\x01.example/", "https://[a b]/"}) {
    EXPECT_EQ(fetch(quick, address).error, "invalid dns name") << address;
  }
}

}  // namespace
