// Enrolling this computer against the stand-in service, which checks the
// bearer token, that each nonce is one it issued, and both signatures.
#include "account/signin_service.hpp"

#include "brindlet_app_host/account/enroll.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"

#include <gtest/gtest.h>

namespace {

namespace signin = brindlet_app_host::signin;
namespace vault = brindlet_app_host::vault;
namespace words = brindlet_app_host::signin::words;
using signin::ServerError;
using signin_test::Reply;
using signin_test::Request;
using signin_test::SigninService;

// Text that is not a string or not base64url becomes an empty vector, so a malformed request fails
// the signature check and counts as bad instead of throwing inside the service.
std::vector<std::uint8_t> decoded(const nlohmann::json& text) {
  if (!text.is_string()) return {};
  return brindlet_admission::base64url_decode(text.get<std::string>()).value_or(std::vector<std::uint8_t>{});
}

/// The service's side of enrolment: what it checked, and the answers to give.
struct Enrolments {
  SigninService& service;
  std::string device_public;  // base64url
  // When set, these replace the normal answer of their step. The request is still checked and
  // counted first.
  std::optional<Reply> enrol_reply, bind_reply;
  std::vector<std::string> host_keys;
  int good_proofs = 0, good_bindings = 0, bad = 0;
  std::string computer = "c-42";

  // The header is matched up to its line end, or up to the end of the head when it comes last, so
  // a longer token that merely starts with the right one does not pass.
  bool bearer_ok(const Request& r) const {
    return r.head.find("\r\nAuthorization: Bearer " + service.last_token() + "\r\n") != std::string::npos ||
           r.head.ends_with("\r\nAuthorization: Bearer " + service.last_token());
  }

  Reply answer(const Request& r) {
    const auto& b = r.body;
    if (r.path == "/api/v2/computers") {
      const auto nonce = decoded(b["proof"]["nonce"]);
      // Rebuilds the bytes the device key must have signed. The order of the fields is part of the
      // message, and the server name ties the proof to this service.
      const auto message = signin_test::signed_fields({words::context_label, words::step_up, words::enrolment,
                                                       signin_test::as_text(nonce), service.server_name()});
      // The order matters: is_string() guards the get() after it, which would throw on another
      // type, and a request with a wrong bearer token stops before its nonce is taken.
      const bool ok = bearer_ok(r) && b["proof"]["nonce"].is_string() &&
                      service.take_nonce(b["proof"]["nonce"].get<std::string>()) && b["name"] == "Study" &&
                      signin_test::ed25519_verify(decoded(device_public), message, decoded(b["proof"]["signature"]));
      ok ? ++good_proofs : ++bad;
      // Kept whether or not the proof held, so a test can compare the keys of successive
      // enrolments.
      if (b["host_key"].is_string()) host_keys.push_back(b["host_key"].get<std::string>());
      if (enrol_reply) return *enrol_reply;
      return ok ? Reply{201, {{"computer", computer}}} : Reply{401, {{"error", "bad_proof"}}};
    }
    if (r.path == "/api/v1/devices/computer") {
      const auto nonce = decoded(b["nonce"]);
      // The binding covers the computer's id and the device's public key together, and it is
      // checked against the host key sent last, not the device key. That shows the holder of the
      // host key agreed to this pair.
      const auto message =
          signin_test::signed_fields({words::context_label, words::binding, signin_test::as_text(nonce), computer,
                                      device_public, service.server_name()});
      const bool ok = bearer_ok(r) && b["nonce"].is_string() && service.take_nonce(b["nonce"].get<std::string>()) &&
                      b["computer"] == computer && !host_keys.empty() &&
                      signin_test::ed25519_verify(decoded(host_keys.back()), message, decoded(b["signature"]));
      ok ? ++good_bindings : ++bad;
      if (bind_reply) return *bind_reply;
      return ok ? Reply{200, {{"ok", true}}} : Reply{401, {{"error", "bad_binding"}}};
    }
    return {404, nullptr};
  }
};

// The order of the members counts: the context is built from the service and the vault, and
// enrolments holds a reference to the service. The handler set in the constructor captures this,
// so a Rig must stay where it was made.
struct Rig {
  SigninService service;
  std::shared_ptr<vault::MemoryStore> store = std::make_shared<vault::MemoryStore>();
  std::shared_ptr<vault::Vault> vault = std::make_shared<vault::Vault>("app.brindlet", store);
  std::shared_ptr<signin::SignInContext> context = signin::SignInContext::make(service.address(), service.roots(), vault);
  Enrolments enrolments{service, {}, {}, {}, {}, 0, 0, 0, "c-42"};

  Rig() {
    service.on_other([this](const Request& r) { return enrolments.answer(r); });
  }
  // Left out of the constructor so that a test can run without a device key. The public half is
  // handed to the service's side, which needs it for both checks.
  void make_device_key() {
    enrolments.device_public = signin::public_key_text(*signin::load_or_create_key(*context, "device-key"));
  }
};

TEST(Enroll, EnrolsWithBothProofsAndKeepsTheHostKey) {
  Rig rig;
  rig.make_device_key();
  const auto computer = http_test::run(signin::enroll(*rig.context, "Study"));
  ASSERT_TRUE(computer) << computer.error().fmt();
  EXPECT_EQ(*computer, "c-42");
  EXPECT_EQ(rig.enrolments.good_proofs, 1);
  EXPECT_EQ(rig.enrolments.good_bindings, 1);
  EXPECT_EQ(rig.enrolments.bad, 0);
  const auto host_key = signin::load_key(*rig.vault, "host-key");
  // Two questions in one: whether the vault could be read, and whether it held a key.
  ASSERT_TRUE(host_key && *host_key) << "the first enrolment makes the host key";
  EXPECT_EQ(rig.enrolments.host_keys.front(), signin::public_key_text(**host_key));

  // A second enrolment reuses the host key and the session token.
  ASSERT_TRUE(http_test::run(signin::enroll(*rig.context, "Study")));
  ASSERT_EQ(rig.enrolments.host_keys.size(), 2u);
  EXPECT_EQ(rig.enrolments.host_keys[1], rig.enrolments.host_keys[0]);
  // One session request for two enrolments shows that the second used the cached token.
  EXPECT_EQ(rig.service.count("/api/v1/session"), 1);
  EXPECT_EQ(rig.enrolments.bad, 0);
}

// Enrolment must be answered 201 and binding 200; the other success code is an error in either
// place. The bindings count shows where the flow stopped: 0 when enrolment failed, 1 when the
// binding request was made and turned down. The "until" time comes in seconds and is kept in
// milliseconds, so 1800000000 becomes 1800000000000.
TEST(Enroll, OnlyTheAcceptedStatusesCount) {
  struct Case {
    std::string what;
    std::optional<Reply> enrol, bind;
    ServerError error;
    int bindings;  // binding requests made
  };
  const std::vector<Case> cases{
      {"enrolment answered 200", Reply{200, {{"computer", "c-1"}}}, std::nullopt,
       ServerError::Answered{"server", 200}, 0},
      {"enrolment without a computer text", Reply{201, {{"computer", 5}}}, std::nullopt,
       ServerError::Answered{"server", 201}, 0},
      {"device too new", Reply{403, {{"error", "device_too_new"}, {"until", 1800000000}}}, std::nullopt,
       ServerError::DeviceTooNew{1800000000000}, 0},
      {"binding answered 201", std::nullopt, Reply{201, {{"ok", true}}}, ServerError::Answered{"server", 201}, 1},
      {"binding refused", std::nullopt, Reply{409, {{"error", "taken"}}}, ServerError::Answered{"taken", 409}, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.make_device_key();
    // An empty optional leaves the checked answer in force, so the binding cases first pass a real
    // enrolment.
    rig.enrolments.enrol_reply = c.enrol;
    rig.enrolments.bind_reply = c.bind;
    const auto computer = http_test::run(signin::enroll(*rig.context, "Study"));
    ASSERT_FALSE(computer) << c.what;
    EXPECT_EQ(computer.error(), c.error) << c.what;
    EXPECT_EQ(rig.service.count("/api/v1/devices/computer"), c.bindings) << c.what;
  }
}

// The device key is looked for before anything else happens, so its absence must leave both the
// service and the store untouched.
TEST(Enroll, WithoutADeviceKeyNothingIsAskedNorMade) {
  Rig rig;
  const auto computer = http_test::run(signin::enroll(*rig.context, "Study"));
  ASSERT_FALSE(computer);
  EXPECT_EQ(computer.error(), ServerError(ServerError::NoAccount{}));
  EXPECT_TRUE(rig.service.requests().empty());
  EXPECT_EQ(rig.store->size(), 0u) << "no host key is made for a device on no account";
}

}  // namespace
