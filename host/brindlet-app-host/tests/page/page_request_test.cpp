// Reading request heads: targets, links, the Host line, content types.
#include "brindlet_app_host/page/request.hpp"

#include <gtest/gtest.h>

namespace {

namespace page = brindlet_app_host::page;

// Calls the request helpers directly on strings, with no server or socket. Most tests walk a table
// of inputs and expected results, and print the input when a row fails. The parsers are expected
// to tolerate bad input: a missing target becomes "/", and an unusable link, host or range becomes
// an empty optional.
TEST(PageRequest, TargetPathAndLink) {
  struct Case {
    std::string head;
    std::string path;
    std::optional<std::string> link;
  };
  // The link counts only as the first query parameter, and its value ends at "&" or "#". Percent
  // escapes stay in the path undecoded.
  const std::vector<Case> cases = {
      {"GET /offer.json?link=abc.key HTTP/1.1\r\n\r\n", "/offer.json", "abc.key"},
      {"GET /offer.json?link=abc&x=1#f HTTP/1.1\r\n\r\n", "/offer.json", "abc"},
      {"GET /offer.json?x=1&link=abc HTTP/1.1\r\n\r\n", "/offer.json", std::nullopt},
      {"GET /a%20b#frag HTTP/1.1\r\n\r\n", "/a%20b", std::nullopt},
      {"GET\r\n\r\n", "/", std::nullopt},
      {"", "/", std::nullopt},
      // Unicode white space separates words too (U+3000 here).
      {"GET\xE3\x80\x80/x\xE3\x80\x80HTTP/1.1\r\n\r\n", "/x", std::nullopt},
      // An invalid byte is replaced, never a reason to refuse.
      {"GET /\xFF HTTP/1.1\r\n\r\n", "/\xEF\xBF\xBD", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = page::parse_request(c.head);
    EXPECT_EQ(request.path, c.path) << c.head;
    EXPECT_EQ(request.link, c.link) << c.head;
  }
}

TEST(PageRequest, HostFromHead) {
  struct Case {
    std::string head;
    std::optional<std::string> host;
  };
  // The port is cut off but IPv6 brackets stay. The header name matches in any letter case and
  // must match whole, so X-Host is passed over. An underscore or a quote rejects the host.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: [::1]:48300\r\n\r\n", "[::1]"},
      {"GET / HTTP/1.1\r\nHOST:pc.local:1\r\n\r\n", "pc.local"},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.4\r\n\r\n", "192.168.1.4"},
      {"GET / HTTP/1.1\r\nHost: my_pc\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: evil\r\nHost: good\r\n\r\n", "good"},
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page::host_from_head(c.head), c.host) << c.head;
  EXPECT_EQ(page::host_or_loopback(std::nullopt), "127.0.0.1");
}

TEST(PageRequest, ContentTypes) {
  // Extensions are matched by exact case, so "A.HTML" gets the same fallback type as a name
  // without an extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"next/app.js", "text/javascript"},   {"m.mjs", "text/javascript"},
      {"next/watch.html", "text/html; charset=utf-8"},
      {"a.css", "text/css"},                {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},           {"a.png", "image/png"},
      {"a.webp", "image/webp"},             {"a.wasm", "application/wasm"},
      {"a.woff2", "font/woff2"},            {"a.ttf", "font/ttf"},
      {"A.HTML", "application/octet-stream"}, {"README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page::mime_type(path), type) << path;
}

TEST(PageRequest, RangeEdges) {
  // Beyond the table of the clip tests: overflow, "+" and a missing line.
  EXPECT_EQ(page::parse_range("Range: bytes=+2-+3\r\n", 10), (page::ByteRange{2, 3}));
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, so no range results.
  EXPECT_EQ(page::parse_range("Range: bytes=99999999999999999999-\r\n", 10), std::nullopt);
  // Asking for the last 20 of 10 bytes is cut to the whole content, yet still counts as a range, 0
  // to 9.
  EXPECT_EQ(page::parse_range("Range: bytes=-20\r\n", 10), (page::ByteRange{0, 9}));
  // With zero bytes there is no valid last index.
  EXPECT_EQ(page::parse_range("Range: bytes=0-0\r\n", 0), std::nullopt);
  EXPECT_EQ(page::parse_range("Rang: bytes=0-0\r\n", 10), std::nullopt);
}

TEST(PageRequest, PolicyIsTheFixedText) {
  // Only the lengths are pinned here, so an edit that changes either length must update its number
  // too.
  EXPECT_EQ(page::content_security_policy.size(), 253u);
  EXPECT_EQ(page::clip_not_found.size(), 64u);
}

}  // namespace
