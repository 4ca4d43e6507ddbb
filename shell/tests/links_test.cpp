/*
 * Runs link_of over a table of texts and compares each result with the link expected back, or with
 * nullopt where the text must be refused. In the accepted rows the blanks around the link are gone
 * and the scheme is in lower case, while the rest keeps its bytes.
 */
#include "brindlet_shell/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using brindlet_shell::links::link_of;

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> want;
};

TEST(LinkOf, AcceptsAndNormalisesOrRefuses) {
  // "brindlet:" takes nine bytes, so scheme and body make exactly 4096, the longest link accepted;
  // one more "a" makes 4097 and is refused. The limit counts after trimming: the row with two
  // blanks on each side is 4100 bytes long and still passes.
  const std::string body(4096 - 9, 'a');
  const Case cases[] = {
      {"plain", "brindlet:join/abc", "brindlet:join/abc"},
      {"capitals keep the rest's case", "BrInDlEt:Join/AbC", "brindlet:Join/AbC"},
      {"surrounding blanks", " \t\nbrindlet://x\r\n ", "brindlet://x"},
      {"unicode blanks", "\u3000\u00a0brindlet:x\u2028", "brindlet:x"},
      {"slashes kept", "brindlet:///a//", "brindlet:///a//"},
      {"later colons kept", "brindlet:a:b", "brindlet:a:b"},
      {"non-ASCII rest", "brindlet:caf\u00e9", "brindlet:caf\u00e9"},
      {"scheme alone", "brindlet:", std::nullopt},
      {"slashes only", "brindlet:///", std::nullopt},
      {"blanks around scheme alone", "  BRINDLET:  ", std::nullopt},
      {"longer scheme", "brindlets:x", std::nullopt},
      {"shorter scheme", "brindle:x", std::nullopt},
      {"word elsewhere", "https://x/brindlet:x", std::nullopt},
      {"no colon", "brindlet", std::nullopt},
      {"inner tab", "brindlet:a\tb", std::nullopt},
      {"inner newline", "brindlet:a\nb", std::nullopt},
      {"C1 control", "brindlet:a\u0085b", std::nullopt},
      {"DEL", "brindlet:a\x7f", std::nullopt},
      {"not UTF-8", "brindlet:a\xff", std::nullopt},
      {"empty", "", std::nullopt},
      {"4096 bytes", "brindlet:" + body, "brindlet:" + body},
      {"4096 bytes in blanks", "  brindlet:" + body + "  ", "brindlet:" + body},
      {"4097 bytes", "brindlet:" + body + "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_of(c.text), c.want) << c.name;
}

}  // namespace
