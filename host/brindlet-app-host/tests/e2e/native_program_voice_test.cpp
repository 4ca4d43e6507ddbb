// Viewers' voices played into a virtual microphone, on a private PulseAudio daemon
// of the test's own: a null sink "speakers" as the default and a cable, the null
// sink described "brindlet virtual microphone", whose monitor apps hear.
//
// The real `brindlet` program with talk-through on offers `voice`, and its pump
// writes what the voice thread finds into the model's talk-through group: the
// cable and the name apps hear it by, then no device once the cable goes.
//
// A viewer on one of the owner's own devices talks: the real program admits own
// devices with the account's passes, so the program runs signed in against a
// stand-in sign-in service whose model link a fake of the service's model
// answers, sending the `social` domain with the pass key the test signs the
// device's pass with. The same leg also runs on a host put together in the test
// process as the program puts it together (the native door, the real gate with
// the service's pass key, the model service, the voice family over the voice
// thread's hub, the executor and the pump pass over them). The viewer switches
// its microphone on and sends a 1 kHz voice: the cable's monitor carries it, the
// default sink stays silent, the model names the talker, and the cable's going
// is told once as "device_gone".
#include "e2e/program_host.hpp"

#include "e2e/signed_in_service.hpp"

#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/program/executor_parts.hpp"
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/session_hooks.hpp"
#include "brindlet_app_host/pump/table_tracks.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_voice/pulse.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tone.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/replica.hpp>
#include <brindlet_model/schema.hpp>

#include <fstream>
#include <mutex>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

constexpr auto kNativeProgramVoiceLimit = kProgramLimit;
constexpr std::string_view kCable = "brindlet virtual microphone";
constexpr std::string_view kHeardOn = "Monitor of brindlet virtual microphone";

// The value at `path` under `root`, when there is one.
std::optional<bm::Value> at(const std::optional<bm::Value>& root, std::initializer_list<std::string_view> path) {
  const bm::Value* value = root ? &*root : nullptr;
  for (const auto key : path) {
    if (value == nullptr || value->if_map() == nullptr) return std::nullopt;
    const auto& map = value->as_map();
    const auto it = map.find(key);
    value = it == map.end() ? nullptr : &it->second;
  }
  return value == nullptr ? std::nullopt : std::optional<bm::Value>(*value);
}

// A viewer of the model's tracks that keeps the `host` domain as a replica does.
class NativeProgramVoiceHostView {
 public:
  NativeProgramVoiceHostView(boost::asio::io_context& io, ViewOptions options) : io_(io), viewer_(io, [&] {
    options.track.clear();
    options.records = {"model.state", "model.commands", "voice"};
    return options;
  }()) {}

  ViewClient& viewer() { return viewer_; }

  // Turns until `done` holds of the host domain (none before its snapshot).
  bool until(const std::function<bool(const std::optional<bm::Value>&)>& done) {
    return turn_until(nullptr, io_, {&viewer_}, [&] {
      while (auto r = viewer_.take_record()) {
        if (r->track != "model.state") continue;
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (!decoded) continue;
        if (decoded->get_if<bm::ModelRecord::Domains>() != nullptr && !opened_) {
          opened_ = viewer_.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false});
        }
        (void)replica_.apply(*decoded, 0);
      }
      return done(replica_.domain("host")) || viewer_.closed().has_value();
    }, kNativeProgramVoiceLimit) && !viewer_.closed();
  }

 private:
  boost::asio::io_context& io_;
  ViewClient viewer_;
  bm::Replica replica_;
  bool opened_ = false;
};

class NativeProgramVoice : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    // The real platform offers the voice output; the fixture's has none.
    fixture_ = false;
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb)) GTEST_SKIP() << "no X server for the host's real platform";
    if (const std::string why = pulse_.start(); !why.empty()) GTEST_SKIP() << "no private PulseAudio daemon: " << why;
    cable_ = pulse_.load_sink("cable", std::string(kCable));
    ASSERT_GE(cable_, 0);
    entry_test::fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / "settings.json")
        << R"({"format": "brindlet.host-settings", "v": 1, "talk_through": true})";
  }
  void TearDown() override {
    host_.reset();
    ProgramHost::TearDown();
  }

  bool start() { return start_host({}, {{"DISPLAY", xvfb_.display}}); }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  brindlet_voice::testing::PulseDaemon pulse_;
  int cable_ = -1;
};

TEST_F(NativeProgramVoice, TheCableIsOfferedAndTheModelFollowsItsGoing) {
  ASSERT_TRUE(start()) << printed();
  boost::asio::io_context io;
  NativeProgramVoiceHostView view(io, view_options());
  const auto talk = [](const std::optional<bm::Value>& host) {
    return at(host, {"settings", "sharing", "talk_through"});
  };

  // The voice thread listed the cable; the pump wrote it with the name apps hear.
  ASSERT_TRUE(view.until([&](const auto& host) {
    const auto devices = at(talk(host), {"devices"});
    return devices && devices->if_rows() != nullptr && devices->if_rows()->find("cable") != nullptr;
  })) << printed();
  ASSERT_TRUE(view.viewer().welcome());
  EXPECT_TRUE(std::ranges::any_of(view.viewer().welcome()->tracks, [](const auto& t) { return t.name == "voice"; }))
      << "talk-through offers the voice track";
  ASSERT_TRUE(view.until([&](const auto& host) { return at(talk(host), {"heard_on"}).has_value(); })) << printed();
  std::optional<bm::Value> host;
  ASSERT_TRUE(view.until([&](const auto& h) {
    host = h;
    return true;
  }));
  EXPECT_EQ(at(talk(host), {"heard_on"}), bm::Value(std::string(kHeardOn)));
  EXPECT_EQ(at(talk(host), {"problem"}), std::nullopt) << "a cable and nobody talking yet: nothing wrong";
  EXPECT_EQ(at(talk(host), {"on"}), bm::Value(true));
  const auto row = *at(talk(host), {"devices"})->if_rows()->find("cable");
  EXPECT_EQ(row.get("name"), bm::Value(std::string(kCable)));
  EXPECT_EQ(row.get("heard_as"), bm::Value(std::string(kHeardOn)));

  // The cable goes: the sound server tells the host, and no device is left.
  ASSERT_TRUE(pulse_.pactl("unload-module " + std::to_string(cable_)));
  ASSERT_TRUE(view.until([&](const auto& h) { return at(talk(h), {"problem"}) == bm::Value("no_device"); }))
      << printed();
  ASSERT_TRUE(view.until([&](const auto& h) {
    host = h;
    return true;
  }));
  EXPECT_EQ(at(talk(host), {"heard_on"}), std::nullopt);
  EXPECT_EQ(at(talk(host), {"devices"})->if_rows()->size(), 0u);
}

TEST_F(NativeProgramVoice, WithoutACableAtStartThereIsNoVoiceAndNoTalkThrough) {
  ASSERT_TRUE(pulse_.pactl("unload-module " + std::to_string(cable_)));
  ASSERT_TRUE(start()) << printed();
  boost::asio::io_context io;
  NativeProgramVoiceHostView view(io, view_options());
  std::optional<bm::Value> host;
  ASSERT_TRUE(view.until([&](const auto& h) {
    host = h;
    return at(h, {"settings", "sharing"}).has_value();
  })) << printed();
  ASSERT_TRUE(view.viewer().welcome());
  EXPECT_FALSE(std::ranges::any_of(view.viewer().welcome()->tracks, [](const auto& t) { return t.name == "voice"; }));
  EXPECT_EQ(at(host, {"settings", "sharing", "talk_through"}), std::nullopt)
      << "a computer that cannot play a voice into a device has no talk-through";
}

// The host of the own-device viewer, as the program builds it, with the pump pass
// run whenever something raised its wake-up.
class OwnDeviceHost {
 public:
  explicit OwnDeviceHost(std::shared_ptr<brindlet_voice::VoiceBackend> backend) {
    brindlet_voice::VoiceThreadOptions voice;
    voice.waker = [wake = wake_] { wake->store(true); };
    voice.log = [this](brindlet_voice::VoiceLogLevel, const std::string& line) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(line);
    };
    devices = brindlet_voice::start_thread(std::move(backend), std::move(voice));
    NativeHostOptions o;
    o.passes = true;
    o.model_service = true;
    o.model_tracks = true;
    o.voice = true;
    o.tables = tables;
    o.voice_devices = devices;
    o.add_families = [hub = devices->hub()](brindlet_pipeline::Tracks& t) {
      if (!t.add_family(std::make_unique<brindlet_voice::VoiceFamily>(hub))) throw std::runtime_error("no voice");
    };
    host = std::make_unique<NativeHost>(std::move(o));
    service = host->model_service();
    {
      // The model as the start builds it, with talk-through on and the cable chosen
      // by name.
      std::lock_guard lock(service->mutex());
      for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
        service->host().model.register_domain(std::move(spec));
      }
      service->host().hosting.scope = bm::Scope::Everyone;
      service->host().settings.emplace();
      service->host().settings->talk_through = bm::TalkThroughSettings{true, {}, std::string(kCable)};
      service->refresh_model();
    }
    const auto wake = [wake = wake_] { wake->store(true); };
    model_port_ = std::make_unique<ServiceModelPort>(service, wake, [] { return std::vector<std::uint64_t>{}; });
    tracks_port_ = std::make_unique<pump::TableTracks>(host->table()->mutex, host->table()->tracks);
    ExecutorInputs in;
    in.parts = host->parts();
    in.table = host->table();
    in.sessions = tables;
    in.post = host->io.get_executor();
    in.refresh_model = [service = service] { service->refresh_model(); };
    // As the program's start wires it.
    in.share.set_voice_into = voice_switch(devices, tables);
    executor_ = std::make_unique<ExecutorParts>(std::move(in));
    ProgramCalls calls;
    calls.execute = [this](const pump::ProgramCommand& command) { executor::execute(executor_->context(), command); };
    program_port_ = std::make_unique<CallProgramPort>(std::move(calls), host->io.get_executor(), state_, wake);
    reports_port_ = std::make_unique<FiledReports>();
    pump::PumpContext context(*model_port_, *tracks_port_, state_, *program_port_, *reports_port_);
    context.voice = std::make_shared<pump::DevicesVoice>(devices);
    context.wake_pump = wake;
    pass_ = std::make_unique<pump::Pass>(std::move(context));
  }

  // Turns the host's runtime, the viewer and the pump until `done` holds.
  bool until(boost::asio::io_context& io, ViewClient& viewer, const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return turn_until(host.get(), io, {&viewer}, [&] {
      if (wake_->exchange(false)) pass_->run_pass();
      return done();
    }, limit);
  }

  // The talk-through group of the host domain, as participants are sent it.
  std::optional<bm::Value> talk_through() {
    std::lock_guard lock(service->mutex());
    const bm::Domain* domain = service->host().model.domain("host");
    if (domain == nullptr || !domain->value) return std::nullopt;
    return at(*domain->value, {"settings", "sharing", "talk_through"});
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::shared_ptr<session::SessionTables> tables = std::make_shared<session::SessionTables>();
  std::shared_ptr<brindlet_voice::VoiceDevices> devices;
  std::unique_ptr<NativeHost> host;
  std::shared_ptr<HostModelService> service;

 private:
  std::shared_ptr<std::atomic<bool>> wake_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  pump::ProgramState state_;
  std::unique_ptr<ServiceModelPort> model_port_;
  std::unique_ptr<pump::TableTracks> tracks_port_;
  std::unique_ptr<ExecutorParts> executor_;
  std::unique_ptr<CallProgramPort> program_port_;
  std::unique_ptr<FiledReports> reports_port_;
  std::unique_ptr<pump::Pass> pass_;
};

TEST(OwnDeviceVoice, AVoiceReachesTheCableNeverTheSpeakersAndTheCablesGoingIsToldOnce) {
  brindlet_voice::testing::PulseDaemon pulse;
  if (const std::string why = pulse.start(); !why.empty()) GTEST_SKIP() << "no private PulseAudio daemon: " << why;
  const int cable = pulse.load_sink("cable", std::string(kCable));
  ASSERT_GE(cable, 0);
  auto backend = brindlet_voice::pulse_voice_output();
  ASSERT_NE(backend, nullptr) << "the cable is a known one with its monitor";
  OwnDeviceHost rig(backend);

  boost::asio::io_context io;
  ViewOptions options = rig.host->view_options();
  options.auth = rig.host->device_pass("me", "dev-laptop");
  options.track.clear();
  options.records = {"model.state", "model.commands", "voice"};
  ViewClient viewer(io, options);
  ASSERT_TRUE(rig.until(io, viewer, [&] {
    return viewer.records_configs().contains("model.commands") && viewer.voice_configs().contains("voice");
  })) << ::testing::PrintToString(viewer.seen());
  std::string person;
  {
    std::lock_guard lock(rig.service->mutex());
    ASSERT_EQ(rig.service->host().people.size(), 1u);
    EXPECT_EQ(rig.service->host().people[0].came_by, bm::CameBy::OwnDevice);
    person = rig.service->host().people[0].name;
  }

  // The microphone goes on: the executor makes the person's session a talker,
  // and the pump asks the voice thread, which opens the cable.
  ASSERT_TRUE(viewer.send_model("model.commands",
                                bm::ModelRecord::Command{1, "session.set_microphone",
                                                         bm::Value(bm::Map{{"on", bm::Value(true)}}), {}}));
  std::optional<bm::ModelRecord::Answer> answer;
  ASSERT_TRUE(rig.until(io, viewer, [&] {
    while (auto r = viewer.take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>(); a != nullptr && a->id == 1) answer = *a;
    }
    return answer.has_value() && rig.devices->playing();
  })) << "answered " << answer.has_value();
  ASSERT_TRUE(answer->result.has_value()) << answer->result.error().code;
  const std::string playing =
      "playing into brindlet virtual microphone at 48000 Hz; apps hear Monitor of brindlet virtual microphone";
  EXPECT_EQ(std::ranges::count(rig.lines(), playing), 1) << ::testing::PrintToString(rig.lines());

  // Two seconds of a 1 kHz voice, paced as a microphone sends it, while both
  // monitors are recorded; the model names the talker while the voice is heard.
  auto in_cable = pulse.record("cable.monitor");
  auto in_speakers = pulse.record("speakers.monitor");
  ASSERT_TRUE(in_cable.wait_started(std::chrono::seconds(10)));
  ASSERT_TRUE(in_speakers.wait_started(std::chrono::seconds(10)));
  brindlet_voice::testing::ToneEncoder tone(1000.0, 0.5f);
  bool named = false;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 200; ++seq) {
    ASSERT_TRUE(viewer.send_voice("voice", seq, std::uint64_t{seq} * 10'000, tone.next()));
    const auto due = start + std::chrono::milliseconds(10 * (seq + 1));
    ASSERT_TRUE(rig.until(io, viewer, [&] {
      if (!named) {
        const auto talking = at(rig.talk_through(), {"talking"});
        named = talking == bm::Value(bm::List{bm::Value(person)});
      }
      return std::chrono::steady_clock::now() >= due;
    }));
  }
  ASSERT_TRUE(rig.until(io, viewer, [&] {
    if (!named) named = at(rig.talk_through(), {"talking"}) == bm::Value(bm::List{bm::Value(person)});
    return named;
  }, std::chrono::seconds(5))) << "the model names the talker";
  // What is still buffered plays out.
  (void)rig.until(io, viewer, [] { return false; }, std::chrono::milliseconds(300));
  const auto cable_samples = in_cable.stop();
  const auto speaker_samples = in_speakers.stop();
  EXPECT_GT(brindlet_voice::testing::best_1khz_share(cable_samples), 0.5) << cable_samples.size() << " samples";
  EXPECT_GT(brindlet_voice::testing::peak(cable_samples), 0.1f);
  EXPECT_LT(brindlet_voice::testing::peak(speaker_samples), 1e-4f) << "voices never reach the default sink";
  EXPECT_EQ(at(rig.talk_through(), {"heard_on"}), bm::Value(std::string(kHeardOn)));
  EXPECT_EQ(at(rig.talk_through(), {"problem"}), std::nullopt) << ::testing::PrintToString(rig.lines());

  // The cable goes while it is open: the stream's error wakes the pump, and the
  // owner's chosen device is gone.
  ASSERT_TRUE(pulse.pactl("unload-module " + std::to_string(cable)));
  ASSERT_TRUE(rig.until(io, viewer, [&] { return at(rig.talk_through(), {"problem"}) == bm::Value("device_gone"); }))
      << ::testing::PrintToString(rig.lines());
  EXPECT_FALSE(rig.devices->playing());
  const auto stopped = std::ranges::count_if(
      rig.lines(), [](const std::string& l) { return l.starts_with("the device stopped: device_gone: "); });
  EXPECT_EQ(stopped, 1) << ::testing::PrintToString(rig.lines());
}

// How often `text` occurs in `log`.
std::size_t program_voice_count(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The real program signed in, its model link answered by a fake of the
// service's model that hands it the `social` domain with the pass key of
// `service_`, so that a device pass the test signs admits one of the owner's
// devices.
class NativeProgramVoiceSignedIn : public NativeProgramVoice {
 protected:
  void SetUp() override {
    NativeProgramVoice::SetUp();
    if (IsSkipped()) return;
    service_.emplace(root_ / "data", root_ / "keys");
    // The owner chose the cable by name: its going is the chosen device gone.
    std::ofstream(root_ / "data" / "settings.json")
        << R"({"format": "brindlet.host-settings", "v": 1, "talk_through": true, "voice_plays_into": ")" << kCable
        << R"("})";
  }

  bool start_signed_in() {
    auto env = service_->host_env();
    env.emplace("DISPLAY", xvfb_.display);
    return start_host(service_->host_args(), env);
  }

  // The paths the stand-in service was asked for, for failure messages.
  std::string requested() const {
    std::string text = "service saw:";
    for (const auto& r : service_->stand_in().requests()) text += " " + r.path;
    return text;
  }

  // A pass of the owner's device "dev-laptop", as the service issues it.
  brindlet_msp::Auth device_pass() {
    return service_->key().device_pass("program-voice-" + std::to_string(++passes_), "k1", "c-1", "me", "Ada",
                                       "own_device", "dev-laptop", wall_ms());
  }

  std::optional<SignedInService> service_;
  boost::asio::io_context io_;
  int passes_ = 0;
};

TEST_F(NativeProgramVoiceSignedIn, AnOwnDevicesVoicePlaysIntoTheCableNeverTheSpeakers) {
  ASSERT_TRUE(start_signed_in()) << printed();
  const auto log = [&] { return entry_test::slurp(root_ / "data" / "host.log"); };

  // The device's viewer is admitted once the host holds the service's pass key.
  std::unique_ptr<ViewClient> viewer;
  std::string tried;
  ASSERT_TRUE(entry_test::eventually([&] {
    if (viewer) tried += ::testing::PrintToString(viewer->seen()) + "\n";
    auto options = view_options();
    options.auth = device_pass();
    options.track.clear();
    options.records = {"model.state", "model.commands", "voice"};
    viewer = std::make_unique<ViewClient>(io_, std::move(options));
    turn_until(nullptr, io_, {viewer.get()}, [&] {
      return viewer->voice_configs().contains("voice") || viewer->closed().has_value();
    }, std::chrono::seconds(10));
    return viewer->voice_configs().contains("voice");
  }, kNativeProgramVoiceLimit)) << tried << ::testing::PrintToString(viewer->seen()) << "\n" << requested() << "\n" << log();
  ASSERT_TRUE(turn_until(nullptr, io_, {viewer.get()}, [&] {
    return viewer->records_configs().contains("model.commands") || viewer->closed().has_value();
  }, kNativeProgramVoiceLimit));

  // The microphone goes on; the voice thread opens the cable.
  ASSERT_TRUE(viewer->send_model("model.commands",
                                 bm::ModelRecord::Command{1, "session.set_microphone",
                                                          bm::Value(bm::Map{{"on", bm::Value(true)}}), {}}));
  std::optional<bm::ModelRecord::Answer> answer;
  const std::string playing =
      "playing into brindlet virtual microphone at 48000 Hz; apps hear Monitor of brindlet virtual microphone";
  ASSERT_TRUE(turn_until(nullptr, io_, {viewer.get()}, [&] {
    while (auto r = viewer->take_record()) {
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>(); a != nullptr && a->id == 1) answer = *a;
    }
    return answer && (!answer->result || log().find(playing) != std::string::npos);
  }, kNativeProgramVoiceLimit)) << "answered " << answer.has_value() << "\n" << log();
  ASSERT_TRUE(answer && answer->result.has_value()) << (answer ? answer->result.error().code : "no answer");

  // The owner watches the talk-through group while two seconds of a 1 kHz voice,
  // paced as a microphone sends it, go to the host and both monitors are recorded.
  NativeProgramVoiceHostView owner(io_, view_options(1));
  const auto talking = [](const std::optional<bm::Value>& host) {
    return at(host, {"settings", "sharing", "talk_through", "talking"});
  };
  auto in_cable = pulse_.record("cable.monitor");
  auto in_speakers = pulse_.record("speakers.monitor");
  ASSERT_TRUE(in_cable.wait_started(std::chrono::seconds(10)));
  ASSERT_TRUE(in_speakers.wait_started(std::chrono::seconds(10)));
  brindlet_voice::testing::ToneEncoder tone(1000.0, 0.5f);
  std::optional<bm::Value> named;
  const auto begun = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 200; ++seq) {
    ASSERT_TRUE(viewer->send_voice("voice", seq, std::uint64_t{seq} * 10'000, tone.next()));
    const auto due = begun + std::chrono::milliseconds(10 * (seq + 1));
    // The owner's records are read only every tenth packet: reading them
    // between every two would make the voice late.
    if (seq % 10 == 0) {
      (void)owner.until([&](const auto& host) {
        if (auto t = talking(host); t && t->if_list() != nullptr && !t->if_list()->empty()) named = t;
        return true;
      });
    }
    (void)turn_until(nullptr, io_, {viewer.get()}, [&] { return std::chrono::steady_clock::now() >= due; },
                     std::chrono::seconds(1));
  }
  (void)owner.until([&](const auto& host) {
    if (auto t = talking(host); t && t->if_list() != nullptr && !t->if_list()->empty()) named = t;
    return named.has_value();
  });
  const auto cable_samples = in_cable.stop();
  const auto speaker_samples = in_speakers.stop();
  EXPECT_GT(brindlet_voice::testing::best_1khz_share(cable_samples), 0.5) << cable_samples.size() << " samples";
  EXPECT_GT(brindlet_voice::testing::peak(cable_samples), 0.1f);
  EXPECT_LT(brindlet_voice::testing::peak(speaker_samples), 1e-4f) << "voices never reach the default sink";
  EXPECT_EQ(named, bm::Value(bm::List{bm::Value("Ada")})) << "the model names the talker";
  EXPECT_EQ(program_voice_count(log(), playing), 1u) << log();

  // The cable goes while it is open: told once, and the owner's chosen device is gone.
  ASSERT_TRUE(pulse_.pactl("unload-module " + std::to_string(cable_)));
  ASSERT_TRUE(owner.until([&](const auto& host) {
    viewer->step();
    return at(host, {"settings", "sharing", "talk_through", "problem"}) == bm::Value("device_gone");
  })) << log();
  EXPECT_EQ(program_voice_count(log(), "the device stopped: device_gone: "), 1u) << log();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
