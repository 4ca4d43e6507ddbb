/*
 * Exercises the record that carries a scope, an instance name and an optional view link from one
 * host process to the next. The tests write restart.json into a scratch folder, as hand-made JSON
 * or through render_record and write_record, then hand it to take_record, whose outcome is
 * nothing, a Rejection or an Honoured value. Rejection depends on the reader's clocks compared
 * with the written ones, and on whether the text parses. The link's secret travels apart from the
 * record, in a vault, and take_record joins the two again when the secret matches the recorded
 * hash.
 */
#include "brindlet_app_host/restart.hpp"

#include "brindlet_app_host/account/vault_stores.hpp"
#include "entry/scratch.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace restart = brindlet_app_host::restart;
namespace vault = brindlet_app_host::vault;
using namespace entry_test;

namespace {

using K = restart::Rejection::Kind;

// Each test gets its own folder, so a restart.json left by one test can't be taken by another.
// TearDown also runs after a failed ASSERT, which only leaves the test body.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_scratch("brindlet-restart"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A link whose address has no "#", so it holds no secret to split off. The hash bytes all differ
// (0, 7, 14 up to 217), so a swapped or dropped byte would show in a comparison.
restart::KeptLink sample_link() {
  restart::KeptLink l;
  l.id = "link1";
  for (std::size_t i = 0; i < 32; ++i) l.secret_hash[i] = static_cast<std::uint8_t>(i * 7);
  l.expires_at = 1700000060000;
  l.max_viewers = 5;
  l.reach = restart::ReachMode::ThisNetwork;
  l.address = "https://example/l/1";
  return l;
}

// Pins the limits of the clock checks on both sides, and which rejection wins when several apply.
TEST_F(RestartTest, ChecksRunInOrder) {
  const restart::Clocks written{1000000, 1700000000000, 500000};
  // Builds the reader's clocks as offsets from the written ones. boot_ms stays put as time passes,
  // so its offset is normally 0, while the other two offsets are the record's age by each clock.
  auto at = [&](std::int64_t boot_diff, std::int64_t wall_age, std::int64_t awake_age) {
    return restart::Clocks{written.boot_ms + boot_diff, written.wall_ms + wall_age,
                           written.awake_ms + awake_age};
  };
  struct Case {
    const char* name;
    std::optional<restart::Clocks> reader;
    std::optional<restart::Rejection> rejection;  // nothing: honoured
  };
  // A boot difference of 2000 either way is accepted and 2001 is not. An age of 60,000 is already
  // too old. The two ages may differ by at most 5000 in either direction: 10,000 against 15,000
  // passes, while 20,000 against 14,999 differs by 5001 and counts as slept. A negative age on
  // either clock is from the future.
  const Case cases[] = {
      {"59,999 ms", at(0, 59'999, 59'999), std::nullopt},
      {"60,000 ms", at(0, 60'000, 60'000), restart::Rejection{K::too_old, 60'000, 60'000}},
      {"boot 2000", at(2000, 10, 10), std::nullopt},
      {"boot -2000", at(-2000, 10, 10), std::nullopt},
      {"boot 2001", at(2001, 10, 10), restart::Rejection{K::other_boot}},
      {"distance 5000", at(0, 10'000, 15'000), std::nullopt},
      {"slept", at(0, 10'000, 15'001), restart::Rejection{K::slept, 10'000, 15'001}},
      {"wall 20000, awake 14999", at(0, 20'000, 14'999), restart::Rejection{K::slept, 20'000, 14'999}},
      {"wall 20000, awake 15000", at(0, 20'000, 15'000), std::nullopt},
      {"wall set back", at(0, -1000, 10), restart::Rejection{K::from_the_future}},
      {"awake from the future", at(0, 10, -1), restart::Rejection{K::from_the_future}},
      {"no clocks", std::nullopt, restart::Rejection{K::no_clocks}},
      // Boot is checked before age, age before sleep.
      {"other boot and old", at(5000, 90'000, 90'000), restart::Rejection{K::other_boot}},
      {"old and slept", at(0, 70'000, 61'000), restart::Rejection{K::too_old, 70'000, 61'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is written anew for every case, because take_record removes it whether it honours
    // or rejects it.
    put(dir / "restart.json", restart::render_record(restart::Scope::Everyone, "abc", written,
                                                      sample_link()));
    auto outcome = restart::take_record(dir, c.reader);
    EXPECT_FALSE(fs::exists(dir / "restart.json")) << "the record is used at most once";
    if (c.rejection) {
      ASSERT_TRUE(std::holds_alternative<restart::Rejection>(outcome));
      // Compares the ages as well as the kind. Rows that name only a kind expect the ages a
      // Rejection has by default.
      EXPECT_EQ(std::get<restart::Rejection>(outcome), *c.rejection);
    } else {
      ASSERT_TRUE(std::holds_alternative<restart::Honoured>(outcome));
      // Read without a vault, the link comes back without a text to copy.
      auto taken = sample_link();
      // The record's address has no "#" and no vault is passed, so the address comes back empty
      // while the id, hash, expiry, reach and viewer limit survive.
      taken.address.clear();
      EXPECT_EQ(std::get<restart::Honoured>(outcome), (restart::Honoured{restart::Scope::Everyone, "abc", taken}));
    }
  }
  // Gone after reading: a second start finds nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(restart::take_record(dir, at(0, 1, 1))));
}

// Separates the texts the reader accepts from those it calls unreadable. A missing link key counts
// as no link, the fields may come as a plain array in fixed order, and hash digits may be upper
// case. A missing clock, an unknown word, another version or a leading byte order mark spoils the
// whole record.
TEST_F(RestartTest, UnreadableRecords) {
  const std::string clocks = R"("boot_ms":0,"wall_ms":1000,"awake_ms":1000)";
  // Sixty-four hex digits make the 32 bytes of a hash. Dropping one with substr(1) gives the
  // 63-digit case.
  const std::string hash(64, 'A');
  auto link = [&](std::string h, std::string reach) {
    return R"({"id":"x","secret_hash":")" + h + R"(","expires_at":1,"reach":")" + reach +
           R"(","max_viewers":2,"address":"a"})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool honoured;
  };
  const Case cases[] = {
      {"no link key", R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i",)" + clocks + "}", true},
      {"array form", R"(["brindlet.restart",1,"only_me","i",0,1000,1000,null])", true},
      {"link upper-case hash", R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i",)" + clocks + R"(,"link":)" + link(hash, "anywhere") + "}", true},
      {"63-char hash", R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i",)" + clocks + R"(,"link":)" + link(hash.substr(1), "anywhere") + "}", false},
      {"reach everywhere", R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i",)" + clocks + R"(,"link":)" + link(hash, "everywhere") + "}", false},
      {"no awake_ms", R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i","boot_ms":0,"wall_ms":1000})", false},
      {"wrong format", R"({"format":"brindlet.settings","v":1,"scope":"off","instance":"i",)" + clocks + "}", false},
      {"v 2", R"({"format":"brindlet.restart","v":2,"scope":"off","instance":"i",)" + clocks + "}", false},
      {"scope word", R"({"format":"brindlet.restart","v":1,"scope":"all","instance":"i",)" + clocks + "}", false},
      {"byte order mark", "\xEF\xBB\xBF" R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i",)" + clocks + "}", false},
      {"not json", "restart", false},
      {"not utf-8", "{\"format\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "restart.json", c.text);
    // Against the written clocks this is the same boot and an age of 500 ms on both, so no clock
    // check can cause a rejection and only the text decides.
    auto outcome = restart::take_record(dir, restart::Clocks{0, 1500, 1500});
    if (c.honoured) {
      EXPECT_TRUE(std::holds_alternative<restart::Honoured>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<restart::Rejection>(outcome));
      EXPECT_EQ(std::get<restart::Rejection>(outcome).text(), "Unreadable");
    }
    // An unreadable record is removed too, so it can't be met again at the next start.
    EXPECT_FALSE(fs::exists(dir / "restart.json"));
  }
}

// Fixes the exact bytes of the rendered record, including key order, and the wording of
// rejections. It touches no files, so it needs no fixture.
TEST(RestartRecord, RenderingAndTexts) {
  restart::KeptLink l = sample_link();
  l.secret_hash = {};
  // A byte below 0x10 shows that the leading zero is kept: "0f" and 62 zeros make the full 64
  // digits.
  l.secret_hash[0] = 0x0f;
  std::string text = restart::render_record(restart::Scope::OnlyMe, "id", {-1, 2, 3}, l);
  EXPECT_EQ(text,
            R"({"format":"brindlet.restart","v":1,"scope":"only_me","instance":"id","boot_ms":-1,"wall_ms":2,"awake_ms":3,"link":{"id":"link1","secret_hash":"0f)" +
                std::string(62, '0') +
                R"(","expires_at":1700000060000,"reach":"this_network","max_viewers":5,"address":"https://example/l/1"}})");
  // Without a link the key is still written, with null as its value.
  EXPECT_EQ(restart::render_record(restart::Scope::Off, "i", {0, 0, 0}, std::nullopt),
            R"({"format":"brindlet.restart","v":1,"scope":"off","instance":"i","boot_ms":0,"wall_ms":0,"awake_ms":0,"link":null})");
  EXPECT_EQ((restart::Rejection{K::too_old, 60000, 60000}).text(),
            "TooOld { wall_age_ms: 60000, awake_age_ms: 60000 }");
  EXPECT_EQ((restart::Rejection{K::slept, 20000, 14999}).text(), "Slept { wall_age_ms: 20000, awake_age_ms: 14999 }");
  // The length is right but "g" is no hex digit, so decoding gives nothing.
  EXPECT_EQ(restart::decode_secret_hash(std::string(64, 'g')), std::nullopt);
  auto clocks = restart::clocks_now();
  ASSERT_TRUE(clocks);
  EXPECT_GT(clocks->wall_ms, clocks->boot_ms);
}

// A view link as `link.copy` hands it out: its text carries the secret after
// the "#", and the record keeps the SHA-256 of that secret.
constexpr std::string_view kSecret = "c2FdjbE2JOOwIUEkvDHimR4fmOT5";
// The part of the link that may stand in the record: everything before the "#".
constexpr std::string_view kOpen = "http://127.0.0.1:48300/v/AAAAAAAAAAA.0123456789abcdef";

// The hash is taken over the secret's characters as they stand in the address, not over anything
// decoded from them. SHA256 writes 32 bytes straight into secret_hash.
restart::KeptLink living_link(std::string_view secret = kSecret) {
  restart::KeptLink l;
  l.id = "AAAAAAAAAAA";
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), l.secret_hash.data());
  l.expires_at = 1700000060000;
  l.max_viewers = 4;
  l.reach = restart::ReachMode::Anywhere;
  l.address = std::string(kOpen) + "#" + std::string(secret);
  return l;
}

// Every call makes a new, empty store, so vaults from different calls share no items.
std::shared_ptr<vault::Vault> memory_vault() {
  return std::make_shared<vault::Vault>("app.brindlet.test", std::make_shared<vault::MemoryStore>());
}

// The lookup result has two layers, and either one being empty gives nothing here. A secret that
// is absent and a lookup that gave no result therefore look the same to the tests.
std::optional<std::string> kept_secret(const vault::Vault& v) {
  auto item = v.get(restart::link_secret_item);
  if (!item || !*item) return std::nullopt;
  return std::string((*item)->begin(), (*item)->end());
}

// Whatever writes the record, the link's secret is not in it: the record
// keeps the link's hash and its text up to the secret.
TEST_F(RestartTest, TheRecordNeverHoldsTheLinksSecret) {
  const auto link = living_link();
  const std::string rendered = restart::render_record(restart::Scope::Everyone, "i", {0, 1, 2}, link);
  EXPECT_EQ(rendered.find(kSecret), std::string::npos) << rendered;
  // The closing quote and brace right after kOpen prove that the address ends there, with the "#"
  // gone as well.
  EXPECT_NE(rendered.find(R"("address":")" + std::string(kOpen) + R"("})"), std::string::npos) << rendered;

  auto state = std::make_shared<restart::RestartState>();
  state->scope = restart::Scope::Everyone;
  state->link = link;
  restart::write_record(restart::RestartSource{dir, "i", state, nullptr});
  const std::string written = slurp(dir / "restart.json");
  // slurp gives an empty string for a missing file, and the search below would then pass without
  // any record having been written.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find(kSecret), std::string::npos) << written;
}

// The secret crosses the restart in the vault: the next host gets the whole
// link back, and the vault's item is gone once the record was taken.
TEST_F(RestartTest, TheVaultCarriesTheSecretToTheNextHost) {
  const auto kept = memory_vault();
  auto state = std::make_shared<restart::RestartState>();
  state->scope = restart::Scope::Everyone;
  state->link = living_link();
  restart::write_record(restart::RestartSource{dir, "earlier", state, kept});
  EXPECT_EQ(slurp(dir / "restart.json").find(kSecret), std::string::npos);
  // Checked before the record is taken, so that the empty vault at the end shows a removal and not
  // a secret that was never stored.
  EXPECT_EQ(kept_secret(*kept), kSecret);

  const auto outcome = restart::take_record(dir, restart::clocks_now(), kept.get());
  ASSERT_TRUE(std::holds_alternative<restart::Honoured>(outcome));
  // Equality covers the address too, so the "#" and the secret must be back in place.
  EXPECT_EQ(std::get<restart::Honoured>(outcome).link, living_link());
  EXPECT_EQ(kept_secret(*kept), std::nullopt) << "used once, like the record";
}

// What the next host makes of a record's link, by what the record and the
// vault hold. A record an earlier build wrote holds the whole link: it is
// read as it is, and the next record written from it no longer holds it.
TEST_F(RestartTest, TheLinkIsRebuiltOnlyWithItsOwnSecret) {
  // The same clocks go into the record and to the reader, so both ages are 0 and every case is
  // honoured. Only the address may differ.
  const auto clocks = restart::clocks_now();
  ASSERT_TRUE(clocks);
  // The object is left open after the link key; link_json supplies the link and closes both
  // braces.
  const std::string head = R"({"format":"brindlet.restart","v":1,"scope":"everyone","instance":"i","boot_ms":)" +
                           std::to_string(clocks->boot_ms) + R"(,"wall_ms":)" + std::to_string(clocks->wall_ms) +
                           R"(,"awake_ms":)" + std::to_string(clocks->awake_ms) + R"(,"link":)";
  std::string hash;
  // Two digits per byte are needed, or the hash would fall short of 64 digits and the record would
  // be unreadable.
  for (const auto byte : living_link().secret_hash) hash += fmt::format("{:02x}", byte);
  const auto link_json = [&](std::string_view address) {
    return R"({"id":"AAAAAAAAAAA","secret_hash":")" + hash +
           R"(","expires_at":1700000060000,"reach":"anywhere","max_viewers":4,"address":")" + std::string(address) +
           R"("}})";
  };
  const std::string whole = std::string(kOpen) + "#" + std::string(kSecret);
  struct Case {
    const char* name;
    std::string address;                 ///< as the record holds it
    bool vault;                          ///< the reader has a vault
    std::optional<std::string> item;     ///< what the vault keeps
    std::string expected;                ///< the kept link's address
  };
  // A secret from the vault is used only if it matches the recorded hash. With another link's
  // secret, or none, the link is still honoured but its address is empty. An address that already
  // holds its secret needs no vault.
  const Case cases[] = {
      {"an earlier build's whole link, no vault", whole, false, std::nullopt, whole},
      {"an earlier build's whole link, a vault", whole, true, std::nullopt, whole},
      {"the secret in the vault", std::string(kOpen), true, std::string(kSecret), whole},
      {"another link's secret in the vault", std::string(kOpen), true, "b3UsGLAbsOdbuwthSFRvJ4XoiG", ""},
      {"nothing in the vault", std::string(kOpen), true, std::nullopt, ""},
      {"no vault", std::string(kOpen), false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = memory_vault();
    if (c.item) {
      ASSERT_TRUE(kept->set(restart::link_secret_item,
                            std::span(reinterpret_cast<const std::uint8_t*>(c.item->data()), c.item->size())));
    }
    put(dir / "restart.json", head + link_json(c.address));
    const auto outcome = restart::take_record(dir, clocks, c.vault ? kept.get() : nullptr);
    ASSERT_TRUE(std::holds_alternative<restart::Honoured>(outcome));
    const auto& honoured = std::get<restart::Honoured>(outcome);
    ASSERT_TRUE(honoured.link);
    EXPECT_EQ(honoured.link->address, c.expected);
    // The hash survives even when the address can't be rebuilt.
    EXPECT_EQ(honoured.link->secret_hash, living_link().secret_hash);
    if (c.vault) {
      // This holds for every case with a vault, including the one whose item belonged to another
      // link.
      EXPECT_EQ(kept_secret(*kept), std::nullopt) << "used once, like the record";
    }

    // The record the next restart writes from what was taken.
    auto state = std::make_shared<restart::RestartState>();
    state->scope = restart::Scope::Everyone;
    state->link = honoured.link;
    const auto next = memory_vault();
    restart::write_record(restart::RestartSource{dir, "i", state, next});
    EXPECT_EQ(slurp(dir / "restart.json").find(kSecret), std::string::npos);
    // A link that came back without its address has no secret to pass on, so the new vault stays
    // empty. Otherwise the secret moves there, even if it arrived inside the record.
    EXPECT_EQ(kept_secret(*next), c.expected.empty() ? std::nullopt : std::optional<std::string>(kSecret));
    // This record was written but never taken, so it has to be removed by hand before the next
    // case.
    fs::remove(dir / "restart.json");
  }
}

TEST_F(RestartTest, WriteRecordOnlyWithScopeAndAFreeState) {
  auto state = std::make_shared<restart::RestartState>();
  // The source shares the state through its pointer, so the scope set further down is seen without
  // building a new source.
  restart::RestartSource source{dir, "inst", state, nullptr};
  restart::write_record(source);
  EXPECT_FALSE(fs::exists(dir / "restart.json")) << "no scope, nothing to write";
  state->scope = restart::Scope::Everyone;
  {
    // Held by the very thread that calls write_record, so waiting for the lock could never
    // succeed. The inner block releases it before the last write.
    std::lock_guard lock(state->mutex);
    restart::write_record(source);
    EXPECT_FALSE(fs::exists(dir / "restart.json")) << "a held state is never waited for";
  }
  restart::write_record(source);
  auto outcome = restart::take_record(dir, restart::clocks_now());
  ASSERT_TRUE(std::holds_alternative<restart::Honoured>(outcome));
  // The instance name given to the source is what the next host reads back.
  EXPECT_EQ(std::get<restart::Honoured>(outcome).instance, "inst");
}

}  // namespace
