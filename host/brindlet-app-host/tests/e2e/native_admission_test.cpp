// What a Player sends, through the native door and the program's session
// hooks to the real admission gate, with the service's pass key installed as
// the pump installs the social facts: a friend's pass, an own device's pass,
// and a pasted view link are admitted and watch; no ticket, another
// computer's pass and a pass pinned to another certificate are refused with
// the door's status and code.
#include "e2e/native_host.hpp"

#include "brindlet_admission/social_facts.hpp"
#include "brindlet_app_host/program/social_observer.hpp"
#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_admission/base64url.hpp"
#include "pump/doubles.hpp"
#include "brindlet_app_host/program/relay_parts.hpp"
#include "brindlet_app_host/program/view_links.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <openssl/evp.h>

namespace brindlet_app_host::test_support {
namespace {

namespace ba = brindlet_admission;
using std::chrono::seconds;

constexpr std::string_view kComputer = "comp-e2e";

std::string claims(const std::string& id, const std::string& computer, const std::string& tail,
                   const std::string& person = "alice") {
  const std::int64_t now = wall_ms();
  return R"({"v":1,"kind":"pass","id":")" + id + R"(","key":"svc-1","computer":")" + computer +
         R"(","person":{"id":")" + person + R"(","name":"Alice"},)" + tail + R"("iat":)" + std::to_string(now - 1000) +
         R"(,"exp":)" + std::to_string(now + 60'000) + "}";
}

class NativeAdmission : public ::testing::Test {
 protected:
  NativeAdmission() : host_(options()), key_(host_.service_key()) {}

  static NativeHostOptions options() {
    NativeHostOptions o;
    o.scope = ba::Scope::Everyone;
    o.computer_id = std::string(kComputer);
    o.model_service = true;
    return o;
  }

  struct Attempt {
    bool in = false;
    std::string refusal;  // the Refuse frame's JSON
    std::optional<brindlet_msp::VisitToken> visit;
  };

  // Joins with `auth` and waits for the Welcome or the Refuse ("126 {json}");
  // the viewer then leaves, its visit kept for the host's grace.
  Attempt attempt(brindlet_msp::Auth auth) {
    auto o = host_.view_options();
    o.auth = std::move(auth);
    ViewClient viewer(io_, std::move(o));
    std::string refuse;
    const bool ended = turn_until(
        &host_, io_, {&viewer},
        [&] {
          for (const auto& s : viewer.seen()) {
            if (s.starts_with("126 ")) refuse = s.substr(4);
          }
          return viewer.phase() == ViewClient::Phase::viewing || !refuse.empty() ||
                 viewer.phase() == ViewClient::Phase::closed;
        },
        std::chrono::milliseconds(20'000));
    if (!ended) return {false, "no answer", {}};
    if (viewer.phase() == ViewClient::Phase::viewing) {
      return {true, {}, viewer.welcome() ? viewer.welcome()->visit : std::nullopt};
    }
    return {false, refuse, {}};
  }

  std::pair<bool, std::string> join(brindlet_msp::Auth auth) {
    auto out = attempt(std::move(auth));
    return {out.in, std::move(out.refusal)};
  }

  NativeHost host_;
  const ServicePassKey& key_;
  boost::asio::io_context io_;
};

// Every launch case of the Player, in order on one running host: each row is
// a join through the native door with the `auth` the Player sends, answered
// with the standing the gate records or with the door's status and code. The
// relay's ask for the same kinds of token goes through the relay legs' own
// decision and records nothing.
TEST_F(NativeAdmission, WhatThePlayerSendsIsAdmittedOrRefusedByTheRealGate) {
  using brindlet_msp::Auth;
  namespace rl = brindlet_msp_quic::relay_leg;
  const auto pass = [&](const std::string& id, const std::string& person, const std::string& tail,
                        const std::string& to = std::string(kComputer)) {
    return Auth{brindlet_msp::AuthPass{key_.pass(claims(id, to, tail, person))}};
  };
  const auto pass_text = [](const Auth& auth) { return std::get<brindlet_msp::AuthPass>(auth.value).token; };
  const std::int64_t until = wall_ms() + 600'000;
  const std::string waiting_device =
      R"("came_by":"own_device","device":{"id":"dev-w","name":"Tablet","waiting_until":)" + std::to_string(until) +
      "},";
  const Auth friend_once = pass("t-friend", "alice", R"("came_by":"friend",)");
  std::map<std::string, brindlet_msp::VisitToken> tokens;

  struct Standing {
    std::string key;  // a person key, or only "l:" for a link guest
    ba::Grant grant;
    ba::Level level;
    bool fixed;
    bool returning = false;
  };
  struct Row {
    std::string what;
    std::function<void(ba::Gate&)> before;
    std::function<Auth()> auth;
    std::optional<Standing> admitted;  // none: refused with `refusal`
    std::string refusal;               // "<status> <code>"
  };
  const auto guest = ba::Grant{ba::Grant::Standing::guest, 0};
  const auto full = ba::Grant{ba::Grant::Standing::full, 0};
  const auto run = [&](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::size_t visits_before = 0;
      {
        std::lock_guard lock(host_.gate()->mutex);
        if (row.before) row.before(host_.gate()->gate);
        visits_before = host_.gate()->gate.visit_count();
      }
      const auto out = attempt(row.auth());
      if (!row.admitted) {
        EXPECT_FALSE(out.in) << row.what;
        const auto space = row.refusal.find(' ');
        EXPECT_NE(out.refusal.find(R"("status":)" + row.refusal.substr(0, space)), std::string::npos)
            << row.what << ": " << out.refusal;
        EXPECT_NE(out.refusal.find(R"("error":")" + row.refusal.substr(space + 1) + "\""), std::string::npos)
            << row.what << ": " << out.refusal;
        continue;
      }
      ASSERT_TRUE(out.in && out.visit) << row.what << ": " << out.refusal;
      tokens[row.what] = *out.visit;
      std::lock_guard lock(host_.gate()->mutex);
      const auto& gate = host_.gate()->gate;
      const auto it = gate.visits().find(out.visit->id);
      ASSERT_NE(it, gate.visits().end()) << row.what;
      const auto& [key, grant, level, fixed, returning] = *row.admitted;
      if (key == "l:") {
        EXPECT_TRUE(it->second.person_key.starts_with("l:") && it->second.person_key.size() == 13u) << row.what;
      } else {
        EXPECT_EQ(it->second.person_key, key) << row.what;
      }
      EXPECT_EQ(it->second.admission.grant, grant) << row.what;
      EXPECT_EQ(it->second.admission.level, level) << row.what;
      EXPECT_EQ(it->second.admission.fixed, fixed) << row.what;
      // Coming back opens no new visit.
      EXPECT_EQ(gate.visit_count(), returning ? visits_before : visits_before + 1) << row.what;
    }
  };

  std::vector<Row> open_to_everyone = {
      {"friend's computer", [](ba::Gate& g) { g.set_level("alice", ba::Level::Controller); },
       [&] { return friend_once; }, Standing{"f:alice", guest, ba::Level::Controller, false}, {}},
      {"own computer", {},
       [&] { return pass("t-own", "owner", R"("came_by":"own_device","device":{"id":"dev","name":"Laptop"},)"); },
       Standing{"d:dev", full, ba::Level::MouseAndKeys, true}, {}},
      {"own computer, waiting", {}, [&] { return pass("t-wait", "owner", waiting_device); },
       Standing{"d:dev-w", ba::Grant{ba::Grant::Standing::full_after, until}, ba::Level::WatchOnly, true}, {}},
      {"squad share", [](ba::Gate& g) { (void)g.set_squad_share(std::string("owner-1")); },
       [&] {
         return pass("t-squad", "bob", R"("came_by":"squad","squad":{"id":"sq","name":"Crew","share":"owner-1"},)");
       },
       Standing{"q:bob", guest, ba::Level::WatchOnly, true}, {}},
      {"another share", {},
       [&] { return pass("t-squad2", "bob", R"("came_by":"squad","squad":{"id":"sq","name":"Crew","share":"x"},)"); },
       std::nullopt, "403 not_sharing"},
      {"no ticket", {}, [] { return Auth{brindlet_msp::AuthCert{}}; }, std::nullopt, "401 not_admitted"},
      {"reconnect", {},
       [&] {
         const auto& t = tokens["friend's computer"];
         return Auth{brindlet_msp::AuthVisit{t.id, t.secret}};
       },
       Standing{"f:alice", guest, ba::Level::Controller, false, true}, {}},
      {"a pass used twice", {}, [&] { return friend_once; }, std::nullopt, "401 not_admitted"},
      {"another computer's pass", {}, [&] { return pass("t-far", "alice", R"("came_by":"friend",)", "comp-other"); },
       std::nullopt, "403 wrong_computer"},
      {"pinned to another certificate", {},
       [&] {
         return pass("t-pin", "alice", R"("came_by":"friend","cert_sha256":")" + std::string(64, 'b') + "\",");
       },
       std::nullopt, "403 wrong_certificate"},
  };
  // A pasted view link, made as `link.copy` makes it: four guests, the fifth is full.
  std::string link_token;
  {
    ViewLinks links(host_.gate(), std::make_shared<restart::RestartState>());
    const auto made = links.make(wall_ms());
    ASSERT_TRUE(made.has_value());
    link_token = made->address.substr(made->address.find("/v/") + 3);
    link_token[link_token.find('#')] = '.';
  }
  for (int i = 1; i <= 5; ++i) {
    open_to_everyone.push_back({"pasted view link " + std::to_string(i), {},
                                [&] { return Auth{brindlet_msp::AuthLink{link_token}}; },
                                i <= 4 ? std::optional(Standing{"l:", guest, ba::Level::WatchOnly, false})
                                       : std::nullopt,
                                "403 link_full"});
  }
  run(open_to_everyone);

  // The relay's ask for a viewer, through the relay legs' decision on the
  // gate's visit status: a code or none, and nothing recorded.
  {
    std::lock_guard lock(host_.gate()->mutex);
    ASSERT_EQ(host_.gate()->gate.remove_person("bob", wall_ms()).size(), 1u);
  }
  const auto check = relay_visit_check(std::make_shared<ba::VisitStatusCheck>(host_.gate()));
  auto handshakes = brindlet_msp_quic::HandshakeGate::make();
  const auto ask = [&](const std::string& token) {
    const auto answer = rl::decide(rl::RelayLegAsk{1, 3, token, "203.0.113.9:4000"}, *handshakes, check).answer;
    return answer.ok ? std::string("ok") : answer.code;
  };
  const auto tables = [&] {
    std::lock_guard lock(host_.gate()->mutex);
    const auto& g = host_.gate()->gate;
    return std::tuple{g.visit_count(), g.held_out().size(), g.used_pass_ids().size()};
  };
  const Auth fresh = pass("t-fresh", "carol", R"("came_by":"friend",)");
  const auto before_asks = tables();
  const std::pair<std::string, std::string> asks[] = {
      {pass_text(fresh), "ok"},
      {pass_text(friend_once), "not_admitted"},
      {pass_text(pass("t-far2", "alice", R"("came_by":"friend",)", "comp-other")), "wrong_computer"},
      {link_token.substr(0, 28), "link_full"},
      {link_token.substr(0, 12) + "fedcba9876543210", "wrong_computer"},
      {"visit:" + tokens["friend's computer"].id, "ok"},
      {"visit:" + tokens["squad share"].id, "held_out"},
      {"visit-status:" + tokens["squad share"].id, "ok"},
      {"visit-status:" + tokens["friend's computer"].id, "not_admitted"},
  };
  for (const auto& [token, answer] : asks) EXPECT_EQ(ask(token), answer) << token.substr(0, 20);
  EXPECT_EQ(tables(), before_asks) << "asking records nothing";

  const std::vector<Row> only_me = {
      {"removed, polling", {},
       [&] {
         const auto& t = tokens["squad share"];
         return Auth{brindlet_msp::AuthVisitStatus{t.id, t.secret}};
       },
       std::nullopt, "403 removed_status"},
      // The pass the relay was asked about is still unused.
      {"asked about, then used", {}, [&] { return fresh; }, Standing{"f:carol", guest, ba::Level::WatchOnly, false},
       {}},
      {"friend under only me", [](ba::Gate& g) { (void)g.set_scope(ba::Scope::OnlyMe, wall_ms()); },
       [&] { return pass("t-f2", "alice", R"("came_by":"friend",)"); }, std::nullopt, "403 not_hosting"},
      {"waiting device under only me", {}, [&] { return pass("t-wait2", "owner", waiting_device); }, std::nullopt,
       "403 device_too_new"},
      {"own computer under only me", {},
       [&] { return pass("t-own2", "owner", R"("came_by":"own_device","device":{"id":"dev","name":"Laptop"},)"); },
       Standing{"d:dev", full, ba::Level::MouseAndKeys, true}, {}},
  };
  run(only_me);
}


// A link the earlier host handed out and kept in restart.json: the new host
// adopts the record whole, so the same pasted link admits a viewer, and the
// relay's ask for it is answered from the gate as the reach says.
TEST_F(NativeAdmission, ALinkCarriedOverARestartStillAdmits) {
  const std::string id = "AAAAAAAAAAE";
  const std::string secret = std::string(31, 'S') + "A";
  restart::KeptLink kept;
  kept.id = id;
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), kept.secret_hash.data());
  kept.expires_at = wall_ms() + 3'600'000;
  kept.max_viewers = 4;
  kept.reach = brindlet_model::ReachMode::Anywhere;
  const std::string pin = host_.pin().substr(0, 16);
  kept.address = "http://127.0.0.1:48300/v/" + id + "." + pin + "#" + secret;
  ASSERT_TRUE(hand_on_to_gate(*host_.gate(), start::Returning{brindlet_model::Scope::Everyone, kept}, wall_ms()));

  auto [in, refusal] = join(brindlet_msp::Auth{brindlet_msp::AuthLink{id + "." + pin + "." + secret}});
  EXPECT_TRUE(in) << refusal;
  std::string wrong = secret;
  wrong[0] = 'T';
  auto [wrong_in, wrong_refusal] = join(brindlet_msp::Auth{brindlet_msp::AuthLink{id + "." + pin + "." + wrong}});
  EXPECT_FALSE(wrong_in);
  EXPECT_NE(wrong_refusal.find(R"("error":"not_admitted")"), std::string::npos) << wrong_refusal;

  const brindlet_admission::VisitStatusCheck check(host_.gate());
  EXPECT_EQ(check.visit_status(id + "." + pin), std::nullopt);
  EXPECT_EQ(check.visit_status(id + ".fedcba9876543210"), "wrong_computer");
  {
    std::lock_guard lock(host_.gate()->mutex);
    (void)host_.gate()->gate.set_reach(brindlet_model::ReachMode::ThisNetwork);
  }
  EXPECT_EQ(check.visit_status(id + "." + pin), "out_of_reach");
}


// A removed friend comes back with the visit token the Welcome gave: while
// kept out the visit is refused "held_out", and the status ask is answered 403
// with the params as the message; once invited back the same token admits.
TEST_F(NativeAdmission, ARemovedFriendPollsItsVisitStatusAndComesBackWhenInvited) {
  auto o = host_.view_options();
  o.auth = brindlet_msp::Auth{brindlet_msp::AuthPass{key_.pass(claims("r1", std::string(kComputer),
                                                                      R"("came_by":"friend",)"))}};
  ViewClient first(io_, std::move(o));
  ASSERT_TRUE(turn_until(&host_, io_, {&first}, [&] { return first.phase() == ViewClient::Phase::viewing; },
                         std::chrono::milliseconds(20'000)));
  ASSERT_TRUE(first.welcome() && first.welcome()->visit);
  const auto token = *first.welcome()->visit;
  std::int64_t rejoin_at = 0;
  {
    std::lock_guard lock(host_.gate()->mutex);
    ASSERT_EQ(host_.gate()->gate.remove_person("alice", wall_ms()).size(), 1u);
    rejoin_at = host_.gate()->gate.rejoin().at("alice").kicked_until;
  }
  auto [status_in, status] = join(brindlet_msp::Auth{brindlet_msp::AuthVisitStatus{token.id, token.secret}});
  EXPECT_FALSE(status_in);
  EXPECT_NE(status.find(R"("status":403)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("error":"removed_status")"), std::string::npos) << status;
  // The message is the params' JSON text, as the printable form of the frame shows it.
  EXPECT_NE(status.find(R"({\"can_join\":false,\"invited\":false,\"rejoin_at\":)" + std::to_string(rejoin_at) +
                        R"(,\"scope_allows\":true})"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find(token.secret), std::string::npos) << "no secret in a refusal";
  auto [held_in, held] = join(brindlet_msp::Auth{brindlet_msp::AuthVisit{token.id, token.secret}});
  EXPECT_FALSE(held_in);
  EXPECT_NE(held.find(R"("error":"held_out")"), std::string::npos) << held;
  {
    std::lock_guard lock(host_.gate()->mutex);
    ASSERT_TRUE(host_.gate()->gate.invite_back("alice", wall_ms()));
  }
  auto [back_in, back] = join(brindlet_msp::Auth{brindlet_msp::AuthVisit{token.id, token.secret}});
  EXPECT_TRUE(back_in) << back;
}


// A viewer's own client certificate, as a Player keeps one: Ed25519, self-signed.
struct ClientCert {
  std::shared_ptr<const brindlet_msp::SigningIdentity> identity;
  std::string sha256;  ///< lower-case hex of the DER
};

ClientCert make_client_cert(int serial) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = "viewer-" + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, nullptr);
  const auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  };
  const std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  const std::string key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert, &der);
  std::array<std::uint8_t, 32> hash{};
  SHA256(der, static_cast<std::size_t>(der_len), hash.data());
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  ClientCert out;
  auto identity = brindlet_msp::SigningIdentity::from_pem(cert_pem, key_pem);
  if (!identity) throw std::runtime_error("client identity");
  out.identity = std::make_shared<const brindlet_msp::SigningIdentity>(std::move(*identity));
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto b : hash) {
    out.sha256 += kHex[b >> 4];
    out.sha256 += kHex[b & 15];
  }
  return out;
}

// Sixteen viewers, each with a certificate of its own and a friend's pass
// pinned to it, are sixteen people at once; a seventeenth showing the first
// viewer's certificate with a pass pinned to its own is refused.
TEST_F(NativeAdmission, SixteenViewersWithTheirOwnCertificatesAndPinnedPassesAreSixteenPeople) {
  constexpr int kViewers = 16;
  std::vector<ClientCert> certs;
  std::vector<std::unique_ptr<ViewClient>> viewers;
  std::vector<ViewClient*> all;
  const auto answered = [&](ViewClient& v) {
    if (v.phase() == ViewClient::Phase::viewing || v.phase() == ViewClient::Phase::closed) return true;
    return std::any_of(v.seen().begin(), v.seen().end(), [](const std::string& s) { return s.starts_with("126 "); });
  };
  for (int i = 0; i <= kViewers; ++i) {
    certs.push_back(make_client_cert(i));
    const std::string json = claims("m" + std::to_string(i), std::string(kComputer),
                                    R"("came_by":"friend","cert_sha256":")" + certs.back().sha256 + "\",",
                                    "f" + std::to_string(i));
    auto o = host_.view_options();
    o.auth = brindlet_msp::Auth{brindlet_msp::AuthPass{key_.pass(json)}};
    // The last one shows the first viewer's certificate with its own pass.
    o.identity = certs[i == kViewers ? 0 : i].identity;
    o.display_hz = 30.0f;
    viewers.push_back(std::make_unique<ViewClient>(io_, std::move(o)));
    all.push_back(viewers.back().get());
    // One join at a time: the door lets only a few handshakes from one address run at once.
    ASSERT_TRUE(turn_until(&host_, io_, all, [&] { return answered(*all.back()); }, std::chrono::milliseconds(20'000)))
        << i;
  }
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_EQ(viewers[i]->phase(), ViewClient::Phase::viewing) << i;
  }
  const auto& last = viewers.back()->seen();
  EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](const std::string& s) {
    return s.starts_with("126 ") && s.find(R"("error":"wrong_certificate")") != std::string::npos;
  }));
  std::set<std::string> people;
  {
    std::lock_guard lock(host_.gate()->mutex);
    for (const auto& [id, record] : host_.gate()->gate.visits()) people.insert(record.person_key);
  }
  EXPECT_EQ(people.size(), static_cast<std::size_t>(kViewers));
  auto& service = *host_.model_service();
  std::lock_guard lock(service.mutex());
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_NE(service.host().find_person("f" + std::to_string(i)), nullptr) << i;
  }
  EXPECT_EQ(service.host().find_person("f" + std::to_string(kViewers)), nullptr);
}


// The account's social domain reaches the real gate as the running host takes
// it: the observer makes the snapshot, the pump's social phase installs it.
// Signed out (an empty domain) no pass admits; with the service's key the
// friend's pass admits at the level the owner gave; without the key again the
// next pass is refused.
TEST_F(NativeAdmission, TheSocialDomainThroughTheObserverAndThePumpDecidesWhichPassesAdmit) {
  auto cell = std::make_shared<pump::SocialCell>();
  SocialObserverCells cells;
  cells.computer_id = std::string(kComputer);
  cells.snapshot = cell;
  SocialObserver observer(std::move(cells));
  pump::test_doubles::Bench bench;
  // What the host applied at its start (the service's key), as the pump keeps it.
  bench.state.social.pass_keys = {key_.social()};
  pump::PumpContext context = bench.context();
  context.social_cell = cell;
  context.gate = host_.gate().get();
  pump::Pass pass(context);
  const auto install = [&](const brindlet_model::SocialRoot& root) {
    observer.call(root);
    pass.run_pass();
  };
  const auto friend_pass = [&](const std::string& id) {
    return brindlet_msp::Auth{brindlet_msp::AuthPass{key_.pass(claims(id, std::string(kComputer), R"("came_by":"friend",)"))}};
  };
  const auto level_of_alice = [&] {
    std::lock_guard lock(host_.gate()->mutex);
    for (const auto& [visit, record] : host_.gate()->gate.visits()) {
      if (record.admission.person && record.admission.person->id == "alice") return record.admission.level;
    }
    return ba::Level::WatchOnly;
  };

  install(brindlet_model::SocialRoot{});
  auto [signed_out_in, signed_out] = join(friend_pass("o1"));
  EXPECT_FALSE(signed_out_in);
  EXPECT_NE(signed_out.find(R"("error":"not_admitted")"), std::string::npos) << signed_out;

  brindlet_model::SocialRoot root;
  root.me.id = "owner-1";
  const auto pub = key_.social().key;
  root.pass_keys = {{"svc-1", ba::base64url_encode(std::span<const std::uint8_t>(pub.data(), pub.size()))}};
  brindlet_model::Friend alice;
  alice.id = "alice";
  alice.default_level = brindlet_model::Level::MouseAndKeys;
  root.friends = {alice};
  install(root);
  auto [in, refusal] = join(friend_pass("o2"));
  EXPECT_TRUE(in) << refusal;
  EXPECT_EQ(level_of_alice(), ba::Level::MouseAndKeys);

  root.pass_keys.clear();
  install(root);
  auto [again_in, again] = join(friend_pass("o3"));
  EXPECT_FALSE(again_in);
  EXPECT_NE(again.find(R"("error":"not_admitted")"), std::string::npos) << again;
}

}  // namespace
}  // namespace brindlet_app_host::test_support
