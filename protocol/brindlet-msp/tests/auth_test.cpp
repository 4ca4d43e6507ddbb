/*
 * Checks how Auth and Role are read from and written to JSON. The tests run tables of texts
 * through read_message and compare either the value or the error's kind and wording. Auth is a
 * tagged choice whose `kind` word decides which other fields matter, so much of the table varies
 * where that word stands and what surrounds it.
 */
#include "brindlet_msp/auth.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {
namespace {

using Kind = JsonError::Kind;

JsonResult<Auth> read_auth(std::string_view text) { return read_message<Auth>(text); }

// Fields may come before `kind`, so the reader cannot judge them until the word is known. Fields
// that belong to another kind are ignored whatever their type: `"ticket":5` does no harm in a
// cert. In the array form the word comes first and the fields follow in order, as in
// ["visit","v1","s1"].
TEST(Auth, ReadsEveryKindWhereverKindStands) {
  struct Case {
    std::string text;
    Auth expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"ticket","ticket":"t1"})", Auth{AuthTicket{"t1"}}},
      {R"({"ticket":"t1","kind":"ticket"})", Auth{AuthTicket{"t1"}}},
      {R"({"session":"s","x":[1,{"y":2}],"guest_id":"g","kind":"guest"})", Auth{AuthGuest{"g", "s"}}},
      {R"({"kind":"cert","token":"ignored","ticket":5})", Auth{AuthCert{}}},
      {R"({"token":{"deep":[1]},"kind":"account"})", Auth{AuthAccount{}}},
      {R"({"kind":"visit","id":"v1","secret":"s1","token":"ignored"})", Auth{AuthVisit{"v1", "s1"}}},
      {R"({"id":"v1","secret":"s1","kind":"visit_status"})", Auth{AuthVisitStatus{"v1", "s1"}}},
      {R"({"kind":"shell","instance":"i","nonce":"n","proof":"p"})", Auth{AuthShell{"i", "n", "p"}}},
      {R"({"kind":"invite","token":"x"})", Auth{AuthInvite{"x"}}},
      {R"({"kind":"pass","token":"x"})", Auth{AuthPass{"x"}}},
      {R"({"kind":"link","token":"x","ticket":"other kind's field"})", Auth{AuthLink{"x"}}},
      {R"(["visit","v1","s1"])", Auth{AuthVisit{"v1", "s1"}}},
      {R"(["cert"])", Auth{AuthCert{}}},
      {R"(["shell","i","n","p"])", Auth{AuthShell{"i", "n", "p"}}},
  };
  for (const Case& c : cases) {
    auto a = read_auth(c.text);
    // ASSERT leaves the test at the first failure, since reading *a below needs a value.
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error().text();
    EXPECT_EQ(*a, c.expected) << c.text;
  }
}

// Kind words are case-sensitive, and a repeated field is refused whether it comes before or after
// `kind`. Array lengths count the word itself, so ["visit","v1"] reports length 2. An empty array
// has no word at all and therefore reports a missing `kind` instead of a bad length.
TEST(Auth, RefusedForms) {
  struct Case {
    std::string text;
    Kind kind;
    // A piece of text the error message must contain, so that the error points at the right field.
    std::string names;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Ticket","ticket":"t"})", Kind::UnknownVariant, "\"Ticket\""},
      {R"({"kind":"TICKET","ticket":"t"})", Kind::UnknownVariant, "\"TICKET\""},
      {R"({"ticket":"t"})", Kind::MissingField, "`kind`"},
      {R"({"kind":"ticket","kind":"ticket","ticket":"t"})", Kind::DuplicateField, "`kind`"},
      {R"({"kind":"ticket"})", Kind::MissingField, "`ticket`"},
      {R"({"kind":"ticket","ticket":5})", Kind::WrongType, "ticket"},
      {R"({"ticket":null,"kind":"ticket"})", Kind::WrongType, "ticket"},
      {R"({"kind":5})", Kind::WrongType, "kind"},
      {R"({"kind":"shell","instance":"i","nonce":"n"})", Kind::MissingField, "`proof`"},
      {R"({"kind":"visit","id":"i","secret":"a","secret":"b"})", Kind::DuplicateField, "`secret`"},
      {R"({"secret":"a","id":"i","secret":"b","kind":"visit"})", Kind::DuplicateField, "`secret`"},
      {R"(["visit","v1"])", Kind::InvalidLength, "invalid length 2"},
      {R"(["cert","extra"])", Kind::InvalidLength, "invalid length 2"},
      {R"([])", Kind::MissingField, "`kind`"},
      {R"("cert")", Kind::WrongType, "struct Auth"},
      {R"(null)", Kind::WrongType, "struct Auth"},
  };
  for (const Case& c : cases) {
    auto a = read_auth(c.text);
    ASSERT_FALSE(a.has_value()) << c.text;
    EXPECT_EQ(a.error().kind, c.kind) << c.text << ": " << a.error().text();
    EXPECT_NE(a.error().text().find(c.names), std::string::npos) << c.text << ": " << a.error().text();
  }
  // The unknown-kind error lists the ten words in declaration order.
  EXPECT_NE(read_auth(R"({"kind":"Ticket"})").error().text().find(
                "`cert`, `ticket`, `guest`, `invite`, `shell`, `pass`, `link`, `visit`, "
                "`visit_status`, `account`"),
            std::string::npos);
}

TEST(Auth, WriterPutsKindFirstAndRoundTrips) {
  // One value of each of the ten kinds; a new kind needs a line here to have its round trip
  // checked.
  const std::vector<Auth> all = {
      Auth{AuthCert{}},           Auth{AuthTicket{"t"}},        Auth{AuthGuest{"g", "s"}},
      Auth{AuthInvite{"i"}},      Auth{AuthShell{"a", "b", "c"}}, Auth{AuthPass{"p"}},
      Auth{AuthLink{"l"}},        Auth{AuthVisit{"v", "s"}},    Auth{AuthVisitStatus{"v", "s"}},
      Auth{AuthAccount{}},
  };
  for (const Auth& a : all) {
    const std::string text = to_json(a);
    // The prefix stops before the closing quote, so "visit" would also match "visit_status"; the
    // comparison after reading back tells the two apart.
    EXPECT_TRUE(text.starts_with(std::string(R"({"kind":")") + std::string(auth_kind_word(a.kind()))))
        << text;
    auto back = read_auth(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(to_json(Auth{AuthShell{"a", "b", "c"}}),
            R"({"kind":"shell","instance":"a","nonce":"b","proof":"c"})");
  // A kind without fields is written as the bare `kind` entry.
  EXPECT_EQ(to_json(Auth{AuthAccount{}}), R"({"kind":"account"})");
}

// A role is either its word or an object with that word as its single key and null as its value.
// Other letter case, a non-null value, two keys and a plain number are refused.
TEST(Role, Words) {
  EXPECT_EQ(read_message<Role>(R"("player")"), Role::player);
  EXPECT_EQ(read_message<Role>(R"({"viewer":null})"), Role::viewer);
  for (const char* bad : {R"("Player")", R"("admin")", R"({"owner":1})", R"({"owner":null,"player":null})", "2"}) {
    EXPECT_FALSE(read_message<Role>(bad).has_value()) << bad;
  }
  EXPECT_NE(read_message<Role>(R"("admin")").error().text().find("`owner`, `player`, `viewer`"),
            std::string::npos);
  EXPECT_EQ(to_json(Role::owner), R"("owner")");
}

}  // namespace
}  // namespace brindlet_msp
