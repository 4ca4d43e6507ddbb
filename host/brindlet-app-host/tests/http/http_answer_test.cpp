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
  // The authority keeps port text and brackets as written, while host drops both. Without a colon
  // the port follows the scheme, 80 or 443. A port that is empty or above 65535 gives 443, on http
  // too.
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
    // The base passes through Client first, so the row with three trailing slashes covers their
    // removal and the split by parse_base together.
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
  // A status that is absent or out of range does not fail the answer: it reads as 0 and the body
  // is still handed on. A leading plus is accepted, so +204 is 204. A 204 is taken without the
  // nine bytes its Content-Length declares. A head without its closing blank line is "no answer";
  // "answer cut short" means the head was complete but the body fell short.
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

// A body that ends before its own end, as the head or the chunks declare it,
// is refused rather than handed on as if it were whole: a body shorter than
// its Content-Length, a chunked body without its last chunk, and a chunk size
// that does not read (after which nothing tells where the body ends).
TEST(HttpAnswer, AnAnswerCutShortIsRefused) {
  struct Case {
    const char* what;
    std::string received;
    std::optional<std::string> body;  // none: refused as cut short
  };
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The sized rows compare a declared length with the five bytes of hello: 5 passes, 6 is refused.
  // The chunked rows pass only if each size line reads and a zero chunk with its line end arrives.
  // The long size has 17 hexadecimal digits starting with 1, which needs 65 bits. One bad size
  // refuses the whole answer, including good chunks before it.
  const std::vector<Case> cases = {
      {"sized, whole", sized + "5\r\n\r\nhello", "hello"},
      {"sized, one byte short", sized + "6\r\n\r\nhello", std::nullopt},
      {"sized, nothing of it", sized + "5\r\n\r\n", std::nullopt},
      {"sized 0, nothing", sized + "0\r\n\r\n", ""},
      {"an unreadable length, then a readable one", "HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 9\r\n\r\nhello",
       std::nullopt},
      {"chunked, whole", chunked + "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"chunked, without its last chunk", chunked + "5\r\nhello\r\n", std::nullopt},
      {"chunked, the last chunk's line cut", chunked + "5\r\nhello\r\n0", std::nullopt},
      {"chunked, a chunk's data cut", chunked + "5\r\nhello\r\n9\r\nwor", std::nullopt},
      {"chunked, nothing", chunked, std::nullopt},
      {"chunked, a size that is not hexadecimal", chunked + "zz\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunked, a size after good chunks that does not read", chunked + "5\r\nhello\r\n-1\r\nx\r\n0\r\n\r\n",
       std::nullopt},
      {"chunked, a chunk extension", chunked + "5;x=1\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunked, a size of more than 64 bits", chunked + "11111111111111111\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"chunked, an empty size line", chunked + "\r\nhello\r\n0\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = http::read_answer(c.received);
    if (c.body) {
      // The text after << is evaluated only when the assertion fails, so error() is read here only
      // for a refused answer, and body in the other branch only for an accepted one.
      ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
      EXPECT_EQ(answer->body, *c.body) << c.what;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.what << ": gave " << answer->body;
      EXPECT_EQ(answer.error(), "answer cut short") << c.what;
    }
  }
}

// dechunk reports what it could decode and whether it met the last chunk. Whole chunks before a
// break stay in data, so a caller has to look at complete before using them.
TEST(HttpAnswer, Dechunk) {
  struct Case {
    std::string body;
    std::string data;
    bool complete;
  };
  // Sizes are hexadecimal, so A takes ten bytes; a plus sign or spaces around the number are
  // tolerated. The zero line is enough to complete a body, even without the blank line after it.
  // In the XY row, size 2 takes "hi", the next two bytes are passed over unchecked, and "1" is
  // then read as the next size, giving "hiz".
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
  // The expected text pins the order of the head lines as well as their content. The length comes
  // from the last argument; no body is passed in.
  EXPECT_EQ(*http::request_head("PUT", "/p", "h:1", "t", "a/b", 7),
            "PUT /p HTTP/1.1\r\nHost: h:1\r\nAuthorization: Bearer t\r\nContent-Type: a/b\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n");
  // Each row puts a break in just one of method, path, token and type. A lone CR or a lone LF is
  // enough to be refused, since either could start a head line of the caller's making.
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

  // The key block between the two certificates is passed over, and the same certificate twice
  // counts as two: duplicates are kept.
  page_test::write_file(dir.path() / "two.pem", cert + key + cert);
  const auto two = http::read_server_ca(dir.path() / "two.pem");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->size(), 2u);

  page_test::write_file(dir.path() / "none.pem", key + "just text\n");
  EXPECT_EQ(http::read_server_ca(dir.path() / "none.pem").error(),
            (dir.path() / "none.pem").string() + ": no certificate");

  // A file that cannot be opened gives the bare system text, while a readable file without a
  // certificate is reported with its path.
  EXPECT_EQ(http::read_server_ca(dir.path() / "missing.pem").error(), "No such file or directory");

  std::string broken = cert;
  // Overwrites the fifth to eighth characters of the first base64 line. An exclamation mark is
  // outside that alphabet, so the block still looks like a certificate but does not decode, which
  // must be an error and not a skipped entry.
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  page_test::write_file(dir.path() / "broken.pem", broken);
  EXPECT_FALSE(http::read_server_ca(dir.path() / "broken.pem").has_value());
}

TEST(HttpText, PercentEncodeAndLossyUtf8) {
  // Letters, digits and ~ _ - . stay; other bytes are encoded one by one, so the two UTF-8 bytes
  // of í become %C3%AD. In the next line the slash becomes %2F, which keeps a value with "../"
  // inside one path segment.
  EXPECT_EQ(http::percent_encode("Ana María~_-."), "Ana%20Mar%C3%ADa~_-.");
  EXPECT_EQ(http::percent_encode("a/../b?c&d=e"), "a%2F..%2Fb%3Fc%26d%3De");
  // Valid text passes unchanged. In the lines below, EF BF BD is U+FFFD, the replacement
  // character: a cut but well-begun sequence gives one, while bytes that can never begin a valid
  // sequence together give one each.
  EXPECT_EQ(http::utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(http::utf8_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");       // one cut sequence, one mark
  EXPECT_EQ(http::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte
  EXPECT_EQ(http::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
