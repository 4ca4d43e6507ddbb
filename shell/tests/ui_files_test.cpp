// The pages' origin and what its scheme serves, as pure functions.
#include <gtest/gtest.h>

#include <fstream>

#include "brindlet_shell/app/ui_files.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell::app;

// Checks how a brindlet-ui URI turns into a relative file path, a content type and an answer, and
// which URLs count as the pages' own. Three of the five tests are tables of input and expected
// result walked by a loop, so a new case there is a new row. The path table feeds uri_path_of into
// ui_relative_path, while the answer test calls ui_answer on real files in a temporary folder. The
// tests share no state and can run in any order.
struct PathCase {
  const char* uri;
  const char* file;  ///< nullptr: forbidden
};

TEST(UiFiles, RequestPathsDecodeToFilesOrAreForbidden) {
  // Escapes are decoded before the path is split, so a%2fb names b inside a, and %2e%2e is refused
  // just like a plain "..". A ".." is refused even where it would stay inside the root, as in
  // a/../b. A "." is dropped after the first segment but refused as the first one. The query is
  // cut off before decoding, so its %zz does no harm. The last three rows are invalid UTF-8: a
  // lone lead byte, an overlong slash and a surrogate.
  const PathCase cases[] = {
      {"brindlet-ui://localhost/", "next/index.html"},
      {"brindlet-ui://localhost", "next/index.html"},
      {"brindlet-ui://localhost///", "next/index.html"},
      {"brindlet-ui://localhost/a%2fb", "a/b"},
      {"brindlet-ui://localhost/a%2Fb?x=%zz#y", "a/b"},
      {"brindlet-ui://localhost/next/./index.html", "next/index.html"},
      {"brindlet-ui://localhost/a//b", "a/b"},
      {"brindlet-ui://localhost/.well", ".well"},
      {"brindlet-ui://localhost/caf%C3%A9.html", "caf\xC3\xA9.html"},
      {"brindlet-ui://localhost/%2e%2e/x", nullptr},
      {"brindlet-ui://localhost/a/../b", nullptr},
      {"brindlet-ui://localhost/a/..", nullptr},
      {"brindlet-ui://localhost/./a", nullptr},
      {"brindlet-ui://localhost/%2e/a", nullptr},
      {"brindlet-ui://localhost/%zz", nullptr},
      {"brindlet-ui://localhost/a%2", nullptr},
      {"brindlet-ui://localhost/a%", nullptr},
      {"brindlet-ui://localhost/a%5cb", nullptr},
      {"brindlet-ui://localhost/a\\b", nullptr},
      {"brindlet-ui://localhost/a%00", nullptr},
      {"brindlet-ui://localhost/%C3", nullptr},
      {"brindlet-ui://localhost/%C0%AF", nullptr},
      {"brindlet-ui://localhost/%ED%A0%80", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ui_relative_path(uri_path_of(c.uri));
    if (c.file) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional; a failure here
      // ends the test and skips the remaining rows.
      ASSERT_TRUE(got) << c.uri;
      EXPECT_EQ(got->string(), c.file) << c.uri;
    } else {
      // The streamed message is evaluated only when the expectation fails, so got is dereferenced
      // only when it holds a path.
      EXPECT_FALSE(got) << c.uri << " gave " << got->string();
    }
  }
}

TEST(UiFiles, ContentTypesFollowTheExtensionInAnyCase) {
  // Only the last extension counts: a.html.bak falls back to application/octet-stream, as does
  // README, which has none.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"app.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},             {"w.wasm", "application/wasm"},
      {"i.svg", "image/svg+xml"},                 {"logo.PNG", "image/png"},
      {"p.jpg", "image/jpeg"},                    {"p.Jpeg", "image/jpeg"},
      {"p.webp", "image/webp"},                   {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},                    {"f.woff2", "font/woff2"},
      {"v.mp4", "video/mp4"},                     {"data.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},     {"a.html.bak", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(content_type_for(file), type) << file;
}

TEST(UiFiles, AnswersServeTheFileWholeOrSayWhyNot) {
  brindlet_shell::test_support::TempFolder folder;
  // The folders must exist first, since ofstream creates files but not their parent directories.
  std::filesystem::create_directories(folder.path / "next");
  std::filesystem::create_directories(folder.path / "a");
  std::ofstream(folder.path / "next/index.html") << "<p>start</p>";
  // The explicit length keeps the embedded NUL, which shows that bodies are not cut at a zero
  // byte. The temporary stream closes at the end of the statement, so the bytes are written before
  // ui_answer reads them.
  std::ofstream(folder.path / "a/b") << std::string("x\0y", 3);

  auto start = ui_answer(folder.path, "brindlet-ui://localhost/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, "<p>start</p>");
  EXPECT_EQ(start.content_type, "text/html; charset=utf-8");

  auto slash = ui_answer(folder.path, "brindlet-ui://localhost/a%2fb");
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(slash.body, std::string("x\0y", 3));

  auto missing = ui_answer(folder.path, "brindlet-ui://localhost/nope.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(missing.content_type, "text/plain");

  // A folder is not a file that can be read whole.
  EXPECT_EQ(ui_answer(folder.path, "brindlet-ui://localhost/next").status, 404);

  // A refused path gives 403, distinct from the 404 of a well-formed path with no readable file.
  auto forbidden = ui_answer(folder.path, "brindlet-ui://localhost/%2e%2e/x");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_TRUE(forbidden.body.empty());
}

TEST(UiFiles, OnlyTheOriginItselfIsThePagesOrigin) {
  EXPECT_TRUE(is_page_origin("brindlet-ui://localhost"));
  EXPECT_TRUE(is_page_origin("brindlet-ui://localhost/x"));
  EXPECT_TRUE(is_page_origin("brindlet-ui://localhost?x"));
  EXPECT_TRUE(is_page_origin("brindlet-ui://localhost#x"));
  // A bare prefix match would accept this host; after the origin, only the end, "/", "?" or "#"
  // may follow.
  EXPECT_FALSE(is_page_origin("brindlet-ui://localhostevil/x"));
  EXPECT_FALSE(is_page_origin("brindlet-ui://localhost:80/x"));
  EXPECT_FALSE(is_page_origin("https://localhost/x"));
  // Leading slashes collapse into one and the query is kept.
  EXPECT_EQ(page_url("//next/index.html?squad=abc"), "brindlet-ui://localhost/next/index.html?squad=abc");
}

TEST(UiFiles, NavigationStaysOnTheOriginAndInlineDocuments) {
  // about:blank must match exactly, while blob and data need their colon.
  const std::pair<const char*, bool> cases[] = {
      {"brindlet-ui://localhost", true},   {"brindlet-ui://localhost/next/x.html", true},
      {"about:blank", true},               {"blob:brindlet-ui://localhost/1", true},
      {"data:text/html,x", true},          {"brindlet-ui://localhostevil/x", false},
      {"about:blank#x", false},            {"https://example.com/", false},
      {"blob", false},                     {"data", false},
      {"", false},                         {"file:///etc/passwd", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allow_navigation(url), allowed) << url;
}

}  // namespace
