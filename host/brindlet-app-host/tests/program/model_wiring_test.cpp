// The host's model service as the running host wires it: one service under one
// mutex behind `HostModelService`, the model and facts families over it, the pump's
// port taking the handed-over outcomes (an answer leaves only after the pump carried
// them out) and the program's own commands (always answered), and the sessions
// task's grants applied to a participant that opened its tracks first.
#include "brindlet_app_host/program/device_run.hpp"
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/view_links.hpp"
#include "brindlet_app_host/session/service_model.hpp"

#include "brindlet_host/grants.hpp"

#include <brindlet_model/grant.hpp>
#include <brindlet_model/host/inbox.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;

// Keeps every record it is sent, decoded again.
struct Kept {
  std::vector<bm::ModelRecord> records;
};
// An Outlet takes ownership of its sender, so the records live in a shared Kept that the test
// still holds after the sender has moved away.
class KeepingSender final : public bp::RecordsSender {
 public:
  explicit KeepingSender(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    auto decoded = bm::ModelRecord::decode(record.kind, record.body);
    // A record that does not decode is dropped and the send still reports success, so it shows up
    // in a test as a missing record and not as a send error.
    if (decoded) kept_->records.push_back(std::move(*decoded));
    return {};
  }

 private:
  std::shared_ptr<Kept> kept_;
};

// Copies out the records of one type in the order they were sent. The result is a snapshot, so a
// test has to call it again to see answers that arrive later.
template <typename T>
std::vector<T> all_of(const Kept& kept) {
  std::vector<T> out;
  for (const auto& record : kept.records) {
    if (const auto* got = record.get_if<T>()) out.push_back(*got);
  }
  return out;
}

// A name that does not parse makes value() throw, which fails the test on the spot.
bp::TrackName model_wiring_track(std::string_view text) { return bp::TrackName::parse(text).value(); }

std::shared_ptr<HostModelService> built_service() {
  HostModelConfig parts;
  // The inbox is kept in memory, and everything else in the config stays at its defaults.
  parts.inbox = std::make_unique<bm::MemoryInboxStore>();
  return std::make_shared<HostModelService>(build_model(std::move(parts)));
}

ba::Admission shell_admission() {
  ba::Admission admission;
  admission.grant.standing = ba::Grant::Standing::full;
  admission.kind = ba::ShellKind{"instance"};
  return admission;
}

// The standing is left at its default here, unlike the full standing of the shell admission, so
// the two admissions lead to different grants.
ba::Admission link_admission() {
  ba::Admission admission;
  admission.kind = ba::LinkKind{"link-1"};
  admission.person = ba::AdmissionPerson{"l:visitor", "Visitor", std::nullopt};
  return admission;
}

class ModelWiring : public ::testing::Test {
 protected:
  // The service has to be the first member: the core reference, the port and the sessions object
  // below are all initialised from it, and members are built in the order they are declared.
  std::shared_ptr<HostModelService> service = built_service();
  brindlet_host::ModelService& core = *service->core();
  int wakes = 0;
  // The first callback counts wakes, which lets a test check that sending a command woke the pump.
  ServiceModelPort port{service, [this] { ++wakes; }, [] { return std::vector<std::uint64_t>{}; }};
  session::ServiceModel sessions{service, [] { return bm::Scope::OnlyMe; }};

  // Opens a model track of the session (the owner's side) with a keeping outlet.
  std::shared_ptr<Kept> open(std::uint64_t session, std::string_view name) {
    // The check on the open is EXPECT because a fatal ASSERT returns without a value and cannot be
    // used in a function that returns one. The tests call this without holding the service mutex.
    auto kept = std::make_shared<Kept>();
    brindlet_host::TrackSession who{bp::SessionId{session}, false, std::nullopt};
    EXPECT_TRUE(core.open(who, model_wiring_track(name), bp::Outlet(std::make_unique<KeepingSender>(kept))).has_value());
    return kept;
  }
  // Sends the command the way a participant would, encoded as a record on the commands track. The
  // ASSERT leaves only this helper, so the calling test goes on after a failure.
  void command(std::uint64_t session, bm::ModelRecord::Command cmd) {
    const auto encoded = bm::ModelRecord(std::move(cmd)).encode();
    brindlet_host::TrackSession who{bp::SessionId{session}, false, std::nullopt};
    ASSERT_TRUE(core.accept_records(who, model_wiring_track("model.commands"), bp::TrackRecord{encoded.body, 1, encoded.kind, 0})
                    .has_value());
  }
};

TEST_F(ModelWiring, TheHostStateAndTheParticipantsShareTheModelServicesOneMutex) {
  // Addresses are compared, not values: the host state and the participants must sit under the
  // very same mutex object.
  EXPECT_EQ(&service->mutex(), &core.mutex());
  std::lock_guard lock(service->mutex());
  EXPECT_EQ(&service->host(), &core.program().host_state());
  bp::SessionRights rights;
  rights.session = bp::SessionId{3};
  (void)service->facts_outlet(rights);
  // Both lookups must lead to one and the same participant object for session 3, once its facts
  // outlet has been asked for.
  EXPECT_EQ(service->participant(bp::SessionId{3}), core.find(bp::SessionId{3}));
  // The test installs no waker itself; building the fixture's port did that.
  EXPECT_TRUE(core.has_program_waker()) << "the pump's port wakes the pump";
}

TEST_F(ModelWiring, TheModelFamilyIsRegisteredOverTheSameService) {
  FamilyInputs in;
  in.model = service;
  const auto families = build_families(in);
  // The family is looked up by its name, so the test does not depend on where it stands in the
  // list.
  const auto model = std::find_if(families.begin(), families.end(),
                                  [](const auto& f) { return f->info().name == bp::infos::model.name; });
  ASSERT_NE(model, families.end());
  auto kept = std::make_shared<Kept>();
  bp::SessionRights rights;
  rights.session = bp::SessionId{4};
  // The track is opened through the family and not through the core, yet the participant has to
  // appear in the fixture's own service.
  ASSERT_TRUE((*model)->open(rights, model_wiring_track("model.state"), bp::Outlet(std::make_unique<KeepingSender>(kept)))
                  .has_value())
      << "the model track is no stand-in";
  std::lock_guard lock(service->mutex());
  EXPECT_NE(service->participant(bp::SessionId{4}), nullptr);
  // The sender starts empty, so the single Domains record was sent by the open itself.
  EXPECT_EQ(all_of<bm::ModelRecord::Domains>(*kept).size(), 1u);
}

TEST_F(ModelWiring, AnAnswerLeavesOnlyAfterThePumpCarriedOutTheCommandsOutcomes) {
  // The grant comes before the command, so that session 1 already has the owner's rights when it
  // asks for the change.
  sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, shell_admission()});
  const auto commands = open(1, "model.commands");
  command(1, bm::ModelRecord::Command{7, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}), {}});

  std::vector<bm::ProgramCommand> taken;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(port.mutex());
    EXPECT_TRUE(all_of<bm::ModelRecord::Answer>(*commands).empty()) << "held while the outcome waits";
    // Taking the commands does not release the answer. The mark says how far the pump has taken
    // them; as this is the port's first take, it equals the number of commands taken.
    mark = port.take_commands(taken);
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_GE(wakes, 1);
  EXPECT_EQ(mark, taken.size());
  {
    // The mutex was let go between taking and reporting, so the work itself can be done without
    // blocking the model. Handing the mark back is what lets the held answer leave.
    std::lock_guard lock(port.mutex());
    port.carried_out(mark);
  }
  const auto answers = all_of<bm::ModelRecord::Answer>(*commands);
  ASSERT_EQ(answers.size(), 1u);
  // The id given with the command, 7, comes back in the answer and ties the two together.
  EXPECT_EQ(answers[0].id, 7u);
  EXPECT_TRUE(answers[0].result.has_value());
}

// Follows one command from the track into a job and back: take_jobs moves it out of the core, and
// answer_program_job sends its answer to the participant that asked.
TEST_F(ModelWiring, TheProgramsOwnCommandsRideTheJobListAndAreAnswered) {
  sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, shell_admission()});
  const auto commands = open(1, "model.commands");
  command(1, bm::ModelRecord::Command{9, "computer.report", bm::Value(bm::Map{{"note", bm::Value("it froze")}}), {}});

  std::vector<pump::CommandJob> jobs;
  {
    std::lock_guard lock(port.mutex());
    jobs = port.take_jobs();
    // Taking the jobs empties the core's list, so the next round cannot take the same command
    // twice.
    EXPECT_TRUE(core.program_commands().empty());
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "computer.report");
  EXPECT_EQ(jobs[0].answer_to, 9u);
  ASSERT_TRUE(jobs[0].participant.has_value());
  EXPECT_EQ(jobs[0].domain, "host");
  EXPECT_EQ(jobs[0].arguments.get("note"), bm::Value("it froze")) << "the asked report reads its note from the job";
  // This job has no participant and an empty domain. The function returns false and sends nothing,
  // as the single answer counted below shows.
  EXPECT_FALSE(answer_program_job(core, pump::CommandJob{"account.thing", "", 3, std::nullopt, ""}))
      << "a handler's job is no program command";
  // True means that the job was recognised and answered, not that the command succeeded: the
  // answer here carries the error no_server.
  ASSERT_TRUE(answer_program_job(core, jobs[0]));

  const auto answers = all_of<bm::ModelRecord::Answer>(*commands);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 9u);
  ASSERT_FALSE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.error().code, "no_server");
}

TEST_F(ModelWiring, ADeviceCommandRunsAsATaskAnsweredUnderTheDeviceDomain) {
  sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, shell_admission()});
  const auto commands = open(1, "model.commands");
  command(1, bm::ModelRecord::Command{11, "watching.set", bm::Value(bm::Map{{"show_stats", bm::Value(true)}}), {}});
  std::vector<pump::CommandJob> jobs;
  {
    std::lock_guard lock(port.mutex());
    jobs = port.take_jobs();
  }
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].name, "watching.set");

  // The process id in the folder name keeps test processes that run at the same time out of each
  // other's files.
  const auto folder = std::filesystem::temp_directory_path() / ("wiring-device-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto device = device::DeviceState::load(nullptr, std::nullopt, service, folder, "Study", {});
  boost::asio::io_context io;
  auto set = std::make_shared<run::TaskSet>(io.get_executor());
  start_device_command(set, device, service->core(), jobs[0]);
  // run() returns once no work is left on the context, so the command's task has finished and its
  // answer can be read without waiting.
  io.run();

  const auto answers = all_of<bm::ModelRecord::Answer>(*commands);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 11u);
  ASSERT_TRUE(answers[0].result.has_value());
  // Success without anything to report is an empty map, which is still a result and not an error.
  EXPECT_EQ(*answers[0].result, bm::Value(bm::Map{}));
  EXPECT_TRUE(device->lock()->watching.show_stats);
  // The change must reach the disk as well as the state in memory.
  EXPECT_TRUE(std::filesystem::exists(folder / "watching.json"));
  std::filesystem::remove_all(folder);
}

TEST_F(ModelWiring, TheSessionsGrantReachesAParticipantMadeBeforeIt) {
  // The track is opened before any grant is set, so the participant already exists with a default
  // grant and later grants have to be applied to it in place.
  const auto state = open(5, "model.state");
  {
    std::lock_guard lock(service->mutex());
    const auto* held = core.model().participant(core.find(bp::SessionId{5})->id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->grant, bm::Grant{}) << "nothing before the sessions task gives rights";
  }
  const auto before = all_of<bm::ModelRecord::Domains>(*state).size();

  struct Case {
    const char* what;
    ba::Admission admission;
    bool guest;
    bm::Grant expected;
  };
  // The shell's expected grant has the social part added, while the link visitor's is the plain
  // grant for its admission.
  const Case cases[] = {
      {"shell", shell_admission(), false, bm::host::add_social_grant(brindlet_host::grant_for_auth(shell_admission()))},
      {"link visitor", link_admission(), true, brindlet_host::grant_for_auth(link_admission())},
  };
  // Both cases run on the same session, so the second also shows that a new grant replaces the
  // earlier, wider one. The lock ends with each pass, before set_grant is called again.
  for (const auto& c : cases) {
    sessions.set_grant(bp::SessionId{5}, session::ParticipantGrant{"p", c.guest, !c.guest, c.admission});
    std::lock_guard lock(service->mutex());
    const auto* held = core.model().participant(core.find(bp::SessionId{5})->id);
    ASSERT_NE(held, nullptr) << c.what;
    EXPECT_EQ(held->grant, c.expected) << c.what;
  }
  // If adding the social part changed nothing for a link visitor, the guest case would pass either
  // way. This check proves that the two grants differ.
  EXPECT_NE(bm::host::add_social_grant(brindlet_host::grant_for_auth(link_admission())),
            brindlet_host::grant_for_auth(link_admission()))
      << "the guest case shows that no social part was added";
  EXPECT_EQ(all_of<bm::ModelRecord::Domains>(*state).size(), before + 2) << "each new grant announces its domains";

  sessions.remove_grant(bp::SessionId{5});
  std::lock_guard lock(service->mutex());
  // Removing the grant must also drop the override stored for the session, so that it does not
  // outlive the session's rights.
  EXPECT_FALSE(core.grant_overrides().contains(5));
}


// `link.copy` makes its link through the program's view links: the answer's
// address is the gate's living link, kept for the restart, and a second copy
// hands back the same link instead of making another.
TEST_F(ModelWiring, LinkCopyMakesTheLinkInTheGateThroughTheProgramsViewLinks) {
  ba::GateConfig config;
  config.computer_id = "comp";
  config.link_pin = "0123456789abcdef";
  config.link_address = "192.168.1.20:48300";
  config.scope = bm::Scope::Everyone;
  config.reach = bm::ReachMode::Anywhere;
  // The gate and the restart memory are shared with ViewLinks, so the test can read back what the
  // command wrote into them.
  auto gate = std::make_shared<ba::SharedGate>(config);
  auto memory = std::make_shared<restart::RestartState>();
  {
    // The link maker is installed under the service mutex, as the service is shared state.
    std::lock_guard lock(service->mutex());
    service->set_link_maker(std::make_shared<ViewLinks>(gate, memory));
  }
  sessions.set_grant(bp::SessionId{1}, session::ParticipantGrant{"owner", false, true, shell_admission()});
  const auto commands = open(1, "model.commands");
  // Plays one pump round: the mark from take_commands goes straight to carried_out under one lock,
  // which releases the answers waiting for it. The taken commands themselves are not needed.
  const auto carry_out = [&] {
    std::vector<bm::ProgramCommand> taken;
    std::lock_guard lock(port.mutex());
    port.carried_out(port.take_commands(taken));
  };
  // Hosting is opened to everyone first, so both copies are asked for in the same hosting state.
  command(1, bm::ModelRecord::Command{1, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}), {}});
  carry_out();
  command(1, bm::ModelRecord::Command{2, "link.copy", bm::Value(bm::Map{}), {}});
  carry_out();
  command(1, bm::ModelRecord::Command{3, "link.copy", bm::Value(bm::Map{}), {}});
  carry_out();

  const auto answers = all_of<bm::ModelRecord::Answer>(*commands);
  ASSERT_EQ(answers.size(), 3u);
  // The answers come in command order: index 0 belongs to hosting.set, and 1 and 2 to the two
  // copies.
  ASSERT_TRUE(answers[1].result.has_value()) << answers[1].result.error().code;
  const auto* first = answers[1].result->if_map();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->at("address").is_text());
  const std::string address = first->at("address").as_text();
  ASSERT_TRUE(address.starts_with("http://192.168.1.20:48300/v/")) << address;
  EXPECT_EQ(first->at("made"), bm::Value(true));
  {
    std::lock_guard lock(gate->mutex);
    ASSERT_TRUE(gate->gate.link().has_value());
    // The link id is the 11 characters after the "/v/" marker. With the prefix checked above, find
    // gives 25, so the id starts at 28, and anything after it is left out.
    EXPECT_EQ(gate->gate.link()->id, address.substr(address.find("/v/") + 3, 11));
  }
  {
    std::lock_guard lock(memory->mutex);
    ASSERT_TRUE(memory->link.has_value());
    EXPECT_EQ(memory->link->address, address);
  }
  ASSERT_TRUE(answers[2].result.has_value());
  const auto* second = answers[2].result->if_map();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->at("address"), bm::Value(address));
  // The equal address shows that the link was reused, and made tells the caller that nothing new
  // was created.
  EXPECT_EQ(second->at("made"), bm::Value(false));
}

}  // namespace
}  // namespace brindlet_app_host
