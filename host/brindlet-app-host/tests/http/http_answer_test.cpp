// The client's pure parts: addresses, answers, chunks and the extra-roots file.
#include "brindlet_app_host/http/client.hpp"
#include "brindlet_app_host/http/text.hpp"

#include "page/page_server_fixture.hpp"

namespace {

namespace http = brindlet_app_host::http;

TEST(HttpAddress, BaseToEndpoint) {
  struct Case {
    std::string base;
    bool tls;
    std::string authority;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://svc.example", true, "svc.example", "svc.example", 443},
      {"https://svc.example///", true, "svc.example", "svc.example", 443},
      {"http://svc.example", false, "svc.example", "svc.example", 80},
      {"http://svc.example:8080", false, "svc.example:8080", "svc.example", 8080},
      {"http://svc.example:", false, "svc.example:", "svc.example", 443},
      {"http://svc.example:70000", false, "svc.example:70000", "svc.example", 443},
      {"https://[::1]:8443", true, "[::1]:8443", "::1", 8443},
      {"https://[::1]", true, "[::1]", "::1", 443},
  };
  for (const auto& c : cases) {
    const auto endpoint = http::parse_base(http::Client(c.base).base());
    ASSERT_TRUE(endpoint.has_value()) << c.base;
    EXPECT_EQ(endpoint->tls, c.tls) << c.base;
    EXPECT_EQ(endpoint->authority, c.authority) << c.base;
    EXPECT_EQ(endpoint->host, c.host) << c.base;
    EXPECT_EQ(endpoint->port, c.port) << c.base;
  }
  EXPECT_EQ(http::parse_base("wss://x").error(), "not an http(s) address: wss://x");
}

TEST(HttpAnswer, ReadingAnswers) {
  struct Case {
    std::string received;
    std::optional<std::pair<int, std::string>> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", std::pair<int, std::string>{200, ""}, ""},
      {"HTTP/1.1 +204 No\r\n\r\n", std::pair<int, std::string>{204, ""}, ""},
      {"HTTP/1.1 99999 Big\r\n\r\nx", std::pair<int, std::string>{0, "x"}, ""},
      {"HTTP/1.1\r\n\r\nx", std::pair<int, std::string>{0, "x"}, ""},
      // The marker needs its space; without it the body is taken as sent.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       std::pair<int, std::string>{200, "2\r\nhi\r\n0\r\n\r\n"}, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", std::pair<int, std::string>{200, "hi"}, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", std::pair<int, std::string>{204, ""}, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhi", std::nullopt, "answer cut short"},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, "no answer"},
      {"", std::nullopt, "no answer"},
  };
  for (const auto& c : cases) {
    const auto answer = http::read_answer(c.received);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << c.received;
      EXPECT_EQ(answer->status, c.answer->first) << c.received;
      EXPECT_EQ(answer->body, c.answer->second) << c.received;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.received;
      EXPECT_EQ(answer.error(), c.error) << c.received;
    }
  }
}

TEST(HttpAnswer, Dechunk) {
  struct Case {
    std::string body;
    std::string data;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"A\r\n0123456789\r\n+1\r\n!\r\n0\r\n\r\n", "0123456789!", true},
      {" 2 \r\nhi\r\n0\r\n", "hi", true},
      {"5\r\nhello\r\n5\r\nwor", "hello", false},       // the last chunk is cut
      {"2;ext=1\r\nhi\r\n0\r\n\r\n", "", false},         // an extension does not read
      {"11111111111111111\r\nx", "", false},             // more than 64 bits
      {"2\r\nhiXY1\r\nz\r\n0\r\n\r\n", "hiz", true},      // the two bytes after data are skipped
      {"", "", false},
  };
  for (const auto& c : cases) {
    const auto out = http::dechunk(c.body);
    EXPECT_EQ(out.data, c.data) << c.body;
    EXPECT_EQ(out.complete, c.complete) << c.body;
  }
}

TEST(HttpAnswer, RequestHeadRefusesLineBreaks) {
  EXPECT_EQ(*http::request_head("PUT", "/p", "h:1", "t", "a/b", 7),
            "PUT /p HTTP/1.1\r\nHost: h:1\r\nAuthorization: Bearer t\r\nContent-Type: a/b\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n");
  for (const auto& [method, path, token, type] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"GET\r\nX: y", "/", "t", "a"}, {"GET", "/\n", "t", "a"}, {"GET", "/", "t\r", "a"},
           {"GET", "/", "t", "a\nX: 1"}}) {
    EXPECT_FALSE(http::request_head(method, path, "h", token, type, 0).has_value()) << path;
  }
}

TEST(HttpServerCa, PemFiles) {
  page_test::TempDir dir;
  const auto [status, out] = page_test::run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=a "
      "-keyout " + (dir.path() / "k.pem").string() + " -out " + (dir.path() / "c.pem").string() + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(dir.path() / "c.pem");
  const std::string cert((std::istreambuf_iterator<char>(in)), {});
  std::ifstream key_in(dir.path() / "k.pem");
  const std::string key((std::istreambuf_iterator<char>(key_in)), {});

  page_test::write_file(dir.path() / "two.pem", cert + key + cert);
  const auto two = http::read_server_ca(dir.path() / "two.pem");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->size(), 2u);

  page_test::write_file(dir.path() / "none.pem", key + "just text\n");
  EXPECT_EQ(http::read_server_ca(dir.path() / "none.pem").error(),
            (dir.path() / "none.pem").string() + ": no certificate");

  EXPECT_EQ(http::read_server_ca(dir.path() / "missing.pem").error(), "No such file or directory");

  std::string broken = cert;
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  page_test::write_file(dir.path() / "broken.pem", broken);
  EXPECT_FALSE(http::read_server_ca(dir.path() / "broken.pem").has_value());
}

TEST(HttpText, PercentEncodeAndLossyUtf8) {
  EXPECT_EQ(http::percent_encode("Ana María~_-."), "Ana%20Mar%C3%ADa~_-.");
  EXPECT_EQ(http::percent_encode("a/../b?c&d=e"), "a%2F..%2Fb%3Fc%26d%3De");
  EXPECT_EQ(http::utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(http::utf8_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");       // one cut sequence, one mark
  EXPECT_EQ(http::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte
  EXPECT_EQ(http::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
