// The shell's proof against the host's own admission gate, over a launch file
// the host's own writer renders: shell and gate must agree byte for byte.
#include <gtest/gtest.h>

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_app_host/instance.hpp"
#include "brindlet_shell/door.hpp"

namespace {

using namespace brindlet_shell;
namespace ba = brindlet_admission;

constexpr std::string_view kGateCert = "62209ca23def9bcb189fcc140c4f9b348ac19ec6594bd0fc8d5fe3fa32139eb4";

ba::PeerFacts this_computer() {
  ba::PeerFacts p;
  p.address = "127.0.0.1:50000";
  p.address_class = ba::AddressClass::this_computer;
  return p;
}

TEST(ShellProofAtTheGate, AProofOverTheHostsLaunchFileAdmitsTheOwnerOncePerNonce) {
  ba::GateConfig config;
  config.instance = brindlet_app_host::instance::new_instance_id(16);
  config.cert_sha256 = std::string(kGateCert);
  config.scope = ba::Scope::OnlyMe;
  ba::Gate gate(config);

  brindlet_app_host::instance::LaunchFile file;
  file.instance = config.instance;
  file.pid = 4321;
  file.url = "https://127.0.0.1:50077/msp";
  file.native = "127.0.0.1:40624";
  file.native_cert_sha256 = std::string(64, 'e');
  file.cert_sha256 = std::string(kGateCert);
  file.started_at = 1797371163047;
  file.secret = ba::base64url_encode(gate.gate_key());
  const auto door = door::parse(brindlet_app_host::instance::render_launch_file(file));
  ASSERT_TRUE(door) << door.error().text();
  EXPECT_EQ(door->pid, 4321u);
  EXPECT_EQ(door->native, file.native);

  const auto auth_of = [&] {
    const auto a = door::shell_auth(*door);
    EXPECT_TRUE(a);
    return brindlet_msp::AuthShell{(*a)["instance"], (*a)["nonce"], (*a)["proof"]};
  };
  const auto first = auth_of();
  const auto admitted = gate.admit(brindlet_msp::Auth{first}, this_computer(), 1000);
  ASSERT_TRUE(admitted) << admitted.error().code;
  EXPECT_EQ(admitted->person_key, "owner");
  EXPECT_EQ(admitted->admission.device.kind, ba::DeviceStanding::Kind::owner);
  // A second answer carries a new nonce and is admitted too; a proof shown
  // again is not.
  EXPECT_TRUE(gate.admit(brindlet_msp::Auth{auth_of()}, this_computer(), 1001));
  const auto again = gate.admit(brindlet_msp::Auth{first}, this_computer(), 1002);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "not_admitted");
}

}  // namespace
