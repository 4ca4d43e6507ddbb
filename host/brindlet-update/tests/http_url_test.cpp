/*
 * Checks how an update address is split into host, path, port and scheme, which addresses are
 * refused and with what message, and what request bytes an accepted one leads to. Refusals come in
 * two kinds with separate messages, one for addresses that cannot be used at all and one for plain
 * http to another host. The tests share no state and run in any order.
 */
#include "brindlet_update/http.hpp"

#include <gtest/gtest.h>

namespace {

using brindlet_update::http::parse_url;
using brindlet_update::http::Url;

TEST(ParseUrl, ReadsHostPortPathAndScheme) {
  struct Case {
    const char* address;
    Url url;
  };
  // Without a port, https gives 443 and http gives 80. Brackets are taken off the host, the query
  // stays in the path and the fragment is dropped, so "/a?b=c#frag/ment" becomes "/a?b=c".
  const Case cases[] = {
      {"http://localhost:8080/updates/release/manifest.json",
       {"localhost", "/updates/release/manifest.json", 8080, false}},
      {"https://[::1]:9443/x#f", {"::1", "/x", 9443, true}},
      {"https://updates.example", {"updates.example", "/", 443, true}},
      {"https://updates.example/a?b=c#frag/ment", {"updates.example", "/a?b=c", 443, true}},
      {"http://127.0.0.1/", {"127.0.0.1", "/", 80, false}},
      {"http://[::1]", {"::1", "/", 80, false}},
      {"https://u.example:+8443/p", {"u.example", "/p", 8443, true}},
      {"https://u.example:0/p", {"u.example", "/p", 0, true}},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.address);
    // Must stop here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(url.has_value()) << c.address << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.address;
  }
}

TEST(ParseUrl, RefusesWhatItDoesNotSpeakTo) {
  for (const char* address : {"ftp://localhost/x", "HTTPS://u.example/", "https:/u.example/", "u.example/x",
                              "https:///x", "https://user@u.example/", "https://user:pw@u.example/x",
                              "https://u.example:65536/", "https://u.example:/", "https://u.example:+/",
                              "https://u.example:8a/", "https://[::1/", "https://[::1]x/", "https://[::1]:/",
                              "https://[]/", "https://u.example/a b", "https://u.example/a\x7f", "https://:443/"}) {
    const auto url = parse_url(address);
    ASSERT_FALSE(url.has_value()) << address;
    EXPECT_EQ(url.error(), "not an address this client speaks to: " + std::string(address));
  }
}

TEST(ParseUrl, PlainHttpOnlyToThisComputer) {
  for (const char* address : {"http://u.example/x", "http://127.0.0.2/", "http://LOCALHOST/", "http://[::2]:80/"}) {
    const auto url = parse_url(address);
    ASSERT_FALSE(url.has_value()) << address;
    EXPECT_EQ(url.error(), "plain http only to this computer: " + std::string(address));
  }
  EXPECT_TRUE(brindlet_update::http::is_this_computer("::1"));
  EXPECT_FALSE(brindlet_update::http::is_this_computer("Localhost"));
}

TEST(ParseNumber, DecimalWithAnOptionalPlus) {
  EXPECT_EQ(brindlet_update::parse_number("0"), 0);
  EXPECT_EQ(brindlet_update::parse_number("+65535"), 65535);
  EXPECT_EQ(brindlet_update::parse_number("00080"), 80);
  // The last number does not fit in 64 bits either, so overflow must be refused and not wrap into
  // range.
  for (const char* bad : {"", "+", "65536", "-1", "1 ", "0x10", "99999999999999999999"}) {
    EXPECT_FALSE(brindlet_update::parse_number(bad).has_value()) << bad;
  }
}

TEST(Header, FirstOfTheNameIgnoringCase) {
  // "LOCATION" comes first and wins over the later "location", though that one matches the asked
  // name exactly.
  const brindlet_update::http::Headers headers{{"Content-Type", "a"}, {"LOCATION", "/one"}, {"location", "/two"}};
  EXPECT_EQ(brindlet_update::http::header(headers, "location"), "/one");
  EXPECT_EQ(brindlet_update::http::header(headers, "content-type"), "a");
  EXPECT_FALSE(brindlet_update::http::header(headers, "content-length").has_value());
}

TEST(RequestBytes, HostCarriesAPortOnlyWhenNotTheSchemesOwn) {
  using brindlet_update::http::request_bytes;
  // An offset of 0 asks for the whole file and writes no Range line.
  EXPECT_EQ(request_bytes({"u.example", "/m.json", 443, true}, 0),
            "GET /m.json HTTP/1.1\r\nHost: u.example\r\nUser-Agent: brindlet/0.3.8\r\n"
            "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
  // The brackets taken off in parsing come back around an IPv6 host, and the Range is left open at
  // its end.
  EXPECT_EQ(request_bytes({"::1", "/p", 9443, true}, 1048576),
            "GET /p HTTP/1.1\r\nHost: [::1]:9443\r\nUser-Agent: brindlet/0.3.8\r\n"
            "Accept-Encoding: identity\r\nRange: bytes=1048576-\r\nConnection: close\r\n\r\n");
  // 443 is the default of https only, so over plain http it has to be written out.
  EXPECT_TRUE(request_bytes({"localhost", "/", 443, false}, 0).starts_with("GET / HTTP/1.1\r\nHost: localhost:443\r\n"));
}

}  // namespace
