// The desktop actions' own rules: which addresses may go to the browser, how
// save names are cleaned, strict base64, paths as page text; and the real
// clipboard as another program reads it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "brindlet_shell/app/desktop.hpp"
#include "brindlet_shell/app/page_messages.hpp"
#include "support/processes.hpp"
#include "support/x_session.hpp"

namespace {

using namespace brindlet_shell::app;

// The table is checked against `openable_url`, and the refused addresses also against `open_url`,
// which must answer "not_openable" for them.
TEST(OpenOutside, OnlyHttpAddressesWithoutBlanksOrControls) {
  // Eighteen bytes long, so the two padded cases below come to exactly 4096 and 4097 bytes, the
  // last length accepted and the first refused.
  const std::string base = "https://a.example/";
  struct Case {
    std::string url;
    bool openable;
  };
  // The case with a NUL byte gives its length, 21, because a plain literal would end at the NUL
  // and test a shorter address.
  const Case cases[] = {
      {"https://a.example/path?q=1#f", true},
      {"http://a.example", true},
      {"https://a.example/\xC3\xBC", true},
      {base + std::string(4096 - base.size(), 'x'), true},
      {base + std::string(4097 - base.size(), 'x'), false},
      {"HTTP://a.example", false},
      {"Https://a.example", false},
      {"ftp://a.example", false},
      {"file:///etc/passwd", false},
      {"https://a.example/a b", false},
      {"https://a.example/a\tb", false},
      {"https://a.example/a\nb", false},
      {std::string("https://a.example/a\0b", 21), false},
      {"https://a.example/a\x7F", false},
      {"https://a.example/a\xC2\x85", false},      // U+0085
      {"https://a.example/a\xC2\xA0" "b", false},  // no-break space
      {"https://a.example/a\xE1\x9A\x80", false},  // U+1680
      {"https://a.example/a\xE2\x80\x8A", false},  // U+200A
      {"https://a.example/a\xE2\x80\xA8", false},  // U+2028
      {"https://a.example/a\xE2\x80\xAF", false},  // U+202F
      {"https://a.example/a\xE2\x81\x9F", false},  // U+205F
      {"https://a.example/a\xE3\x80\x80", false},  // U+3000
      {"https://a.example/a\xE2\x80\x8B", true},   // U+200B is no blank
      {"https://a.example/\xC3", false},           // cut short
      {"https://a.example/\xC0\xA0", false},       // an overlong space
      {"https://a.example/\xED\xA0\x80", false},   // a surrogate
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openable_url(c.url), c.openable) << c.url.substr(0, 40) << " (" << c.url.size() << " bytes)";
    // Openable addresses are not passed on, since `open_url` could then really start a browser.
    if (!c.openable) {
      EXPECT_EQ(open_url(c.url), "not_openable");
    }
  }
}

TEST(SaveFile, NamesLoseSeparatorsAndKeep200Characters) {
  EXPECT_EQ(clean_save_name("a/b:c\\d.txt"), "abcd.txt");
  // The explicit length 3 brings the NUL into the string, so its removal is what is tested.
  EXPECT_EQ(clean_save_name(std::string("x\0y", 3)), "xy");
  EXPECT_EQ(clean_save_name(std::string(300, 'n')), std::string(200, 'n'));
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  // Each of the 300 letters takes two bytes, so 200 characters are 400 bytes. A limit counted in
  // bytes would stop at 100 letters and fail here.
  EXPECT_EQ(clean_save_name(accented), accented.substr(0, 400));
  // Removed characters do not count towards the 200.
  EXPECT_EQ(clean_save_name(std::string(150, '/') + std::string(250, 'k')), std::string(200, 'k'));
  // When nothing remains the result is an empty name, not a made-up one.
  EXPECT_EQ(clean_save_name("//"), "");
}

TEST(SaveFile, Base64IsDecodedStrictly) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // In "aGk=" the last letter stands for 36, binary 100100, whose two low bits are unused and
  // zero. "aGl=" has 37, binary 100101: one of those bits is set, so it must be refused though
  // "hi" could be read from it.
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"AA==", std::string(1, '\0')},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGk", std::nullopt},
      {"aGk==", std::nullopt},
      {"aG=k", std::nullopt},
      {"a===", std::nullopt},
      {"aGl=", std::nullopt},  // bits under the padding
      {"AB==", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet
      {"aG k", std::nullopt},
      {"aGk=\n", std::nullopt},
  };
  // Comparing optionals keeps the empty text, which decodes to no bytes, apart from a refusal.
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

TEST(PathValue, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(path_value("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  // The lone FF and the cut-off C3 each become one U+FFFD, the bytes EF BF BD. The literals are
  // split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(path_value("/tmp/a\xFF" "b\xC3"), "/tmp/a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

/// What `xclip -o -selection clipboard` prints, while this process serves
/// the selection from its main loop.
std::string read_clipboard_outside() {
  FILE* out = ::popen("xclip -o -selection clipboard 2>/dev/null", "r");
  if (!out) return "";
  std::string text;
  // Reading blocks until `xclip` has its answer, and that answer comes from this process's main
  // loop. It therefore happens on another thread while this one runs the loop.
  std::thread reader([&] {
    char chunk[256];
    while (auto n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  });
  std::atomic<bool> done{false};
  // `done` is set only after the reader has ended, so the loop below does not stop before the
  // whole text is there.
  std::thread waiter([&] {
    reader.join();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  // Once this returns the reader has ended too, so `text` and the pipe are used by one thread
  // again.
  waiter.join();
  ::pclose(out);
  return text;
}

TEST(Clipboard, OtherProgramsReadTheLastText) {
  ::unsetenv("BRINDLET_JOURNEY");
  // GTK needs a display to initialise, so the session is started before `gtk_init_check`.
  brindlet_shell::test_support::XSession session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(clipboard_write("first"));
  // Written over the first text without a read in between; the check mark also shows that bytes
  // beyond ASCII arrive unchanged.
  ASSERT_TRUE(clipboard_write("second \xE2\x9C\x93"));
  EXPECT_EQ(read_clipboard_outside(), "second \xE2\x9C\x93");
}

}  // namespace
