/*
 * Checks which rights a session or an admission is given. One path asks the service for a track
 * session's grant: a guest's is derived from its person or session key, and the owner's side has
 * an empty one until a grant is stored for that session. A grant stored later reaches an open
 * state track as a new Domains record. The other path maps an admission straight to a grant by its
 * standing, kind and device, with no service involved.
 */
#include "brindlet_host/grants.hpp"
#include "brindlet_host/model_service.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

namespace brindlet_host {
namespace {

namespace ba = brindlet_admission;
namespace bm = brindlet_model;

// Keys are written in hexadecimal: person 10 is padded to sixteen digits and ends in "a", while
// session 255 becomes plain "sff". The person key wins when there is one; the session key is the
// fallback.
TEST(GrantFor, GuestsGetTheGuestGrantOfTheirPersonKeyOrSessionAndOthersNothing) {
  testing::Service s;
  std::lock_guard lock(s.service->mutex());
  EXPECT_EQ(s.service->grant_for(TrackSession{SessionId{3}, true, 10}), bm::host::guest_grant("p000000000000000a"));
  EXPECT_EQ(s.service->grant_for(TrackSession{SessionId{255}, true, std::nullopt}), bm::host::guest_grant("sff"));
  // Until the program stores its grant, a session of the owner's side sees nothing.
  EXPECT_EQ(s.service->grant_for(TrackSession{SessionId{4}, false, std::nullopt}), bm::Grant{});
}

// The track opens with no grant stored, so its first Domains record lists nothing. Storing the
// owner's grant must send a second, filled one, without the client opening anything again.
TEST(GrantFor, AGrantStoredAfterTheTrackOpenedIsAppliedAsAChangeOfRights) {
  testing::Service s;
  const TrackSession session{SessionId{4}, false, std::nullopt};
  auto state = s.open(session, "model.state");
  ASSERT_EQ(testing::kinds(*state), "Domains");
  EXPECT_TRUE(state->records[0].get_if<bm::ModelRecord::Domains>()->domains.empty());
  {
    std::lock_guard lock(s.service->mutex());
    s.service->set_grant_override(SessionId{4}, bm::host::owner_grant());
    EXPECT_EQ(s.service->model().participant(0)->grant, bm::host::owner_grant());
    s.service->set_grant_override(SessionId{4}, bm::host::owner_grant());  // unchanged: nothing sent
  }
  ASSERT_EQ(testing::kinds(*state), "Domains Domains");
  EXPECT_FALSE(state->records[1].get_if<bm::ModelRecord::Domains>()->domains.empty());

  // The table's change of rights recomputes from the stored grant, not the default.
  s.service->rights_changed(session);
  // Still two records: the recomputed grant equals the one in force, so nothing is sent. Falling
  // back to the default would have emptied the rights and sent a third.
  EXPECT_EQ(testing::kinds(*state), "Domains Domains");
}

ba::Admission admission(ba::Grant::Standing standing, ba::AdmissionKind kind, ba::DeviceStanding::Kind device,
                        std::optional<std::string> person) {
  ba::Admission a;
  // The time 1234 is set only for `full_after`; other standings carry 0.
  a.grant = ba::Grant{standing, standing == ba::Grant::Standing::full_after ? 1234 : 0};
  a.kind = std::move(kind);
  a.device.kind = device;
  if (person) a.person = ba::AdmissionPerson{*person, "Someone", std::nullopt};
  return a;
}

TEST(GrantForAuth, ByStandingAndKind) {
  using S = ba::Grant::Standing;
  using D = ba::DeviceStanding::Kind;
  const ba::AdmissionKind shell = ba::ShellKind{"i"};
  const ba::AdmissionKind pass = ba::PassKind{"p", "k", 1};
  const ba::AdmissionKind link = ba::LinkKind{"l"};
  bm::Grant after = bm::host::owner_grant();
  // "Later" means the owner's grant with widening held back until the time in the admission, 1234.
  after.may_widen = false;
  after.widen_at = 1234;
  struct Case {
    const char* name;
    ba::Admission admission;
    bm::Grant grant;
  };
  const std::vector<Case> cases = {
      {"the shell", admission(S::full, shell, D::owner, std::nullopt), bm::host::owner_grant()},
      {"the shell, later", admission(S::full_after, shell, D::owner, std::nullopt), after},
      {"a person, full", admission(S::full, pass, D::not_own, "f:a"), bm::host::owner_grant()},
      {"a person, later", admission(S::full_after, pass, D::not_own, "f:a"), after},
      {"an own device", admission(S::full, pass, D::ready, "d1"), bm::host::device_grant("d1", false)},
      {"an own device, waiting", admission(S::full_after, pass, D::waiting, "d1"),
       bm::host::device_grant("d1", true, 1234)},
      {"a guest", admission(S::guest, pass, D::not_own, "f:a"), bm::host::guest_grant("f:a")},
      {"a link's visitor", admission(S::full, link, D::not_own, "l:v"), bm::host::guest_grant("l:v")},
      {"nobody named", admission(S::full, pass, D::not_own, std::nullopt), bm::host::guest_grant("")},
  };
  // Standing alone does not decide. A full standing gives the owner's grant to the shell and to a
  // named person with a pass, but a device grant to an own device, and only a guest grant to a
  // link's visitor or to a pass that names nobody.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grant_for_auth(c.admission), c.grant);
  }
}

}  // namespace
}  // namespace brindlet_host
