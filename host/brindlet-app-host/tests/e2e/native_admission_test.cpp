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
#include "brindlet_app_host/program/view_links.hpp"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <openssl/evp.h>

namespace brindlet_app_host::test_support {
namespace {

namespace ba = brindlet_admission;
using std::chrono::seconds;

constexpr std::string_view kComputer = "comp-e2e";

std::string claims(const std::string& id, const std::string& computer, const std::string& tail) {
  const std::int64_t now = wall_ms();
  return R"({"v":1,"kind":"pass","id":")" + id + R"(","key":"svc-1","computer":")" + computer +
         R"(","person":{"id":"alice","name":"Alice"},)" + tail + R"("iat":)" + std::to_string(now - 1000) +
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

  // Joins with `auth` and waits for the Welcome or the Refuse ("126 {json}").
  std::pair<bool, std::string> join(brindlet_msp::Auth auth) {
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
    if (!ended) return {false, "no answer"};
    if (viewer.phase() == ViewClient::Phase::viewing) return {true, {}};
    return {false, refuse};
  }

  NativeHost host_;
  const ServicePassKey& key_;
  boost::asio::io_context io_;
};

TEST_F(NativeAdmission, WhatThePlayerSendsIsAdmittedOrRefusedByTheRealGate) {
  using brindlet_msp::Auth;
  const auto pass = [&](const std::string& id, const std::string& computer, const std::string& tail) {
    return Auth{brindlet_msp::AuthPass{key_.pass(claims(id, computer, tail))}};
  };
  // A friend's computer.
  auto [friend_in, friend_refusal] = join(pass("e1", std::string(kComputer), R"("came_by":"friend",)"));
  EXPECT_TRUE(friend_in) << friend_refusal;
  // Own computer.
  auto [own_in, own_refusal] =
      join(pass("e2", std::string(kComputer), R"("came_by":"own_device","device":{"id":"dev","name":"Laptop"},)"));
  EXPECT_TRUE(own_in) << own_refusal;
  // No ticket: 401 "not_admitted".
  auto [cert_in, cert_refusal] = join(Auth{brindlet_msp::AuthCert{}});
  EXPECT_FALSE(cert_in);
  EXPECT_NE(cert_refusal.find(R"("status":401)"), std::string::npos) << cert_refusal;
  EXPECT_NE(cert_refusal.find(R"("error":"not_admitted")"), std::string::npos) << cert_refusal;
  // Another computer's pass and a pass pinned to a certificate this viewer does not have.
  auto [other_in, other_refusal] = join(pass("e3", "comp-other", R"("came_by":"friend",)"));
  EXPECT_FALSE(other_in);
  EXPECT_NE(other_refusal.find(R"("error":"wrong_computer")"), std::string::npos) << other_refusal;
  EXPECT_NE(other_refusal.find(R"("status":403)"), std::string::npos) << other_refusal;
  auto [pinned_in, pinned_refusal] =
      join(pass("e4", std::string(kComputer), R"("came_by":"friend","cert_sha256":")" + std::string(64, 'b') + "\","));
  EXPECT_FALSE(pinned_in);
  EXPECT_NE(pinned_refusal.find(R"("error":"wrong_certificate")"), std::string::npos) << pinned_refusal;
  // A pass used once is not admitted again.
  const Auth once = pass("e5", std::string(kComputer), R"("came_by":"friend",)");
  EXPECT_TRUE(join(once).first);
  auto [again_in, again_refusal] = join(once);
  EXPECT_FALSE(again_in);
  EXPECT_NE(again_refusal.find(R"("error":"not_admitted")"), std::string::npos) << again_refusal;

  // A pasted view link, made as `link.copy` makes it.
  ViewLinks links(host_.gate(), std::make_shared<restart::RestartState>());
  const auto made = links.make(wall_ms());
  ASSERT_TRUE(made.has_value());
  std::string token = made->address.substr(made->address.find("/v/") + 3);
  token[token.find('#')] = '.';
  auto [link_in, link_refusal] = join(Auth{brindlet_msp::AuthLink{token}});
  EXPECT_TRUE(link_in) << link_refusal;
  // The real gate's records: two passes, one more, the link visitor.
  std::lock_guard lock(host_.gate()->mutex);
  EXPECT_EQ(host_.gate()->gate.used_pass_ids().size(), 3u);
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
// pinned to it, are sixteen people at once; one of the passes shown by
// another viewer's certificate is refused.
TEST_F(NativeAdmission, SixteenViewersWithTheirOwnCertificatesAndPinnedPassesAreSixteenPeople) {
  constexpr int kViewers = 16;
  std::vector<ClientCert> certs;
  std::vector<std::unique_ptr<ViewClient>> viewers;
  std::vector<ViewClient*> all;
  const auto answered = [&](ViewClient& v) {
    if (v.phase() == ViewClient::Phase::viewing || v.phase() == ViewClient::Phase::closed) return true;
    return std::any_of(v.seen().begin(), v.seen().end(), [](const std::string& s) { return s.starts_with("126 "); });
  };
  for (int i = 0; i < kViewers; ++i) {
    certs.push_back(make_client_cert(i));
    const std::string person = "f" + std::to_string(i);
    std::string json = claims("m" + std::to_string(i), std::string(kComputer),
                              R"("came_by":"friend","cert_sha256":")" + certs.back().sha256 + "\",");
    const std::string from = R"("person":{"id":"alice","name":"Alice"})";
    json.replace(json.find(from), from.size(), R"("person":{"id":")" + person + R"(","name":"Friend )" +
                                                   std::to_string(i) + "\"}");
    auto o = host_.view_options();
    o.auth = brindlet_msp::Auth{brindlet_msp::AuthPass{key_.pass(json)}};
    // The last viewer shows the first one's certificate with its own pass.
    o.identity = certs[i == kViewers - 1 ? 0 : i].identity;
    o.display_hz = 30.0f;
    viewers.push_back(std::make_unique<ViewClient>(io_, std::move(o)));
    all.push_back(viewers.back().get());
    // One join at a time: the door lets only a few handshakes from one address run at once.
    ASSERT_TRUE(turn_until(&host_, io_, all, [&] { return answered(*all.back()); }, std::chrono::milliseconds(20'000)))
        << i;
  }
  for (int i = 0; i < kViewers - 1; ++i) {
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
  EXPECT_EQ(people.size(), static_cast<std::size_t>(kViewers - 1));
  auto& service = *host_.model_service();
  std::lock_guard lock(service.mutex());
  for (int i = 0; i < kViewers - 1; ++i) {
    EXPECT_NE(service.host().find_person("f" + std::to_string(i)), nullptr) << i;
  }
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
