// A host inside the test process for the native viewer's tests: the native
// door, the program's session hooks over the real admission gate, and the
// video family with the test pattern, as the program puts them together. The
// host's runtime is turned on the test's thread, between turns of the viewers'
// runtime; the pattern and the encoder run on the pipeline's own threads.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/session_hooks.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_admission/social_facts.hpp"
#include "brindlet_host/model_family.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/server.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "brindlet_pipeline/worker_loop.hpp"
#include "support/quic_fixture.hpp"
#include "support/view_client.hpp"

#include "e2e/service_pass_key.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace brindlet_app_host::test_support {

/// What the test host serves.
struct NativeHostOptions {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
  /// What the door does to what it sends; absent: nothing.
  std::optional<brindlet_msp_quic::ImpairSpecs> impairment;
  /// The gate joins are decided by; absent: the real gate (the shell's proof).
  std::shared_ptr<session::AdmissionGate> gate;
  /// Sessions keep their people in the host's model service (see
  /// `model_service()`) instead of a model of their own.
  bool model_service = false;
  /// With the model service: viewers may subscribe its tracks (`model.state`,
  /// `model.commands`), as the program's families offer them.
  bool model_tracks = false;
  /// How long a visit whose session dropped by itself keeps its person.
  std::chrono::nanoseconds visit_grace = std::chrono::seconds(60);
  /// The session tables the sessions keep, for a test that closes sessions as the
  /// program's executor does; absent: tables of the sessions' own.
  std::shared_ptr<session::SessionTables> tables;
  /// The real gate's hosting scope and this computer's id (passes must name it).
  brindlet_admission::Scope scope = brindlet_admission::Scope::OnlyMe;
  std::string computer_id;
  /// Viewers join with passes of the owner's devices (`view_options`), the
  /// service's key installed as the pump installs social facts; false: with
  /// the shell's proof.
  bool passes = false;
  /// Registers further families beside the video family, as the program's
  /// start does (the voice family, for one).
  std::function<void(brindlet_pipeline::Tracks&)> add_families;
  /// The door announces voice playback (a voice family is among them).
  bool voice = false;
  /// The voice device thread the program keeps when a voice output was offered:
  /// sessions then switch their person's voice in and out of its hub.
  std::shared_ptr<brindlet_voice::VoiceDevices> voice_devices;
  /// Sees each joined session before the program's hooks take it over, on the
  /// host's runtime: a test may keep its shared state to read, or put a tee
  /// in front of its events.
  std::function<void(DoorSession&)> on_session;
};

class NativeHost {
 public:
  static constexpr std::string_view kCertHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  static constexpr std::string_view kInstance = "instance-1";

  explicit NativeHost(NativeHostOptions o = {}) : options_(std::move(o)) {
    namespace bp = brindlet_pipeline;
    namespace ba = brindlet_admission;
    namespace mq = brindlet_msp_quic;
    auto tiers = std::make_shared<bp::SharedTiers>(make_tiers());
    bp::MediaFamilyParts family_parts;
    family_parts.launcher = bp::thread_launcher(bp::video_chain_kind());
    auto family = std::make_unique<bp::VideoFamily>(tiers, std::move(family_parts));
    if (!table_->with([&](bp::Tracks& t) { return t.add_family(std::move(family)); })) {
      throw std::runtime_error("the video family is not taken");
    }
    if (options_.add_families) table_->with([&](bp::Tracks& t) { options_.add_families(t); });
    parts_ = std::make_shared<StartParts>();
    parts_->plan->plan.tiers = make_tiers();
    ba::GateConfig config;
    config.instance = std::string(kInstance);
    config.cert_sha256 = std::string(kCertHash);
    config.scope = options_.passes ? ba::Scope::Everyone : options_.scope;
    config.reach = ba::ReachMode::Anywhere;
    config.computer_id = options_.computer_id.empty() && options_.passes ? "comp-native" : options_.computer_id;
    config.link_address = "127.0.0.1:48300";
    parts_->gate = std::make_shared<ba::SharedGate>(config);
    ba::SocialSnapshot facts;
    facts.pass_keys = {service_key_.social()};
    ba::AppliedSocial applied;
    (void)ba::apply_social_facts(*parts_->gate, facts, applied);
    if (options_.model_service) parts_->model_service = std::make_shared<HostModelService>();
    parts_->voice = options_.voice_devices;
    if (options_.model_service && options_.model_tracks) {
      auto model = std::make_unique<brindlet_host::ModelFamily>(parts_->model_service->core());
      if (!table_->with([&](bp::Tracks& t) { return t.add_family(std::move(model)); })) {
        throw std::runtime_error("the model family is not taken");
      }
    }
    SessionContext context{parts_, io.get_executor(), [] {}, table_};
    context.gate = options_.gate;
    context.visit_grace = options_.visit_grace;
    context.tables = options_.tables;
    hooks_ = make_session_hooks(std::move(context));

    identity_ = mq::test_support::make_identity("host");
    mq::NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity_;
    params.config_inputs.host_name = "studio";
    params.config_inputs.voice = options_.voice;
    params.acceptor = hooks_.acceptor;
    params.impairment = options_.impairment;
    params.join = [this](mq::JoinStart start) {
      boost::asio::co_spawn(
          io,
          [this, start]() mutable -> boost::asio::awaitable<void> {
            // The door's handshake limit counts this connection until its
            // join is answered, as the program's join task does.
            auto permit = std::move(start.permit);
            auto joined = co_await mq::server::join_connection(std::move(start));
            permit.reset();
            if (!joined) co_return;
            ++sessions_started;
            DoorSession session{"native", mq::session::start(std::move(*joined), io.get_executor())};
            if (options_.on_session) options_.on_session(session);
            auto task = hooks_.session_task(std::move(session));
            co_await std::move(task);
            ++sessions_ended;
          },
          boost::asio::detached);
    };
    auto door = mq::server::open_native_door(io, params, 0);
    if (!door) throw std::runtime_error(door.error().text());
    door_ = std::move(*door);
    // View links carry the pin of the door's certificate, as the Player's --pin.
    std::lock_guard lock(parts_->gate->mutex);
    parts_->gate->gate.set_link_pin_from(door_->fingerprint);
  }

  // Closes the door and lets every session task run to its end, so that no
  // session outlives the track table and the pipeline it feeds. A session's
  // end waits until the video pipeline's threads have let go of its sinks, and
  // with them of its connection, whose timers live on this runtime.
  ~NativeHost() {
    if (door_) door_->endpoint->close();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto turn = [this] {
      io.restart();
      io.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    do {
      turn();
    } while (live_sessions() > 0 && std::chrono::steady_clock::now() < end);
  }

  std::uint16_t port() const { return door_->endpoint->local_port(); }
  /// The track table the sessions subscribe through.
  const std::shared_ptr<brindlet_media_host::TrackTable>& table() const { return table_; }
  /// The host's model service, when the options asked for one.
  const std::shared_ptr<HostModelService>& model_service() const { return parts_->model_service; }
  std::string pin() const { return door_->fingerprint; }
  /// The start's parts the sessions are built over, for a test that builds the
  /// program's executor over them too.
  const std::shared_ptr<StartParts>& parts() const { return parts_; }
  /// The real gate the joins go through (unless the options gave a double).
  const std::shared_ptr<brindlet_admission::SharedGate>& gate() const { return parts_->gate; }
  /// Sessions joined and not yet ended.
  int live_sessions() const { return sessions_started - sessions_ended; }

  /// The shell's proof, made as the shell makes it from the launch file (the
  /// gate's key is the file's secret).
  brindlet_msp::Auth shell_auth(std::uint8_t salt = 0) {
    namespace ba = brindlet_admission;
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1 + salt);
    const std::string nonce = ba::base64url_encode(raw);
    std::array<std::uint8_t, 32> key{};
    {
      std::lock_guard lock(parts_->gate->mutex);
      key = parts_->gate->gate.gate_key();
    }
    const auto tag = ba::shell::tag(key, std::string(kInstance), nonce, kCertHash);
    brindlet_msp::Auth auth;
    auth.value = brindlet_msp::AuthShell{std::string(kInstance), nonce, ba::base64url_encode(tag)};
    return auth;
  }

  /// A fresh pass, issued now, of `device`, one of the devices of `person`, who
  /// comes as `came_by` (one of the owner's devices unless told otherwise).
  brindlet_msp::Auth device_pass(const std::string& person, const std::string& device,
                                 std::string_view came_by = "own_device") {
    const std::int64_t now = wall_ms();
    std::string computer;
    {
      std::lock_guard lock(parts_->gate->mutex);
      computer = parts_->gate->gate.config().computer_id;
    }
    return service_key_.device_pass("native-" + std::to_string(++passes_made_), "svc-1", computer, person,
                                    "Person " + person, came_by, device, now);
  }

  const ServicePassKey& service_key() const { return service_key_; }

  ViewOptions view_options(std::uint8_t salt = 0) {
    ViewOptions o;
    o.port = port();
    o.pin = pin();
    // Each salt is a person of its own, as the host keeps one session a person.
    o.auth = options_.passes ? device_pass("person-" + std::to_string(salt), "dev-" + std::to_string(salt))
                             : shell_auth(salt);
    return o;
  }

  boost::asio::io_context io;
  std::atomic<int> sessions_started{0};
  std::atomic<int> sessions_ended{0};

 private:
  brindlet_pipeline::VideoTiers make_tiers() const {
    namespace bp = brindlet_pipeline;
    bp::VideoTiers t;
    t.codecs = {bp::TierCodec::h264};
    t.codec_order = {bp::TierCodec::h264};
    t.codec_limits = {{bp::TierCodec::h264, 4096, 2160}};
    t.source = "vt";
    t.source_width = options_.width;
    t.source_height = options_.height;
    t.apply_rate(options_.fps, 0, false);
    return t;
  }

  NativeHostOptions options_;
  ServicePassKey service_key_;
  int passes_made_ = 0;
  std::shared_ptr<brindlet_media_host::TrackTable> table_ =
      std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<brindlet_pipeline::TrackGate>());
  std::shared_ptr<StartParts> parts_;
  SessionHooks hooks_;
  brindlet_msp_quic::Identity identity_;
  std::optional<brindlet_msp_quic::NativeDoor> door_;
};

/// Turns the host's runtime (when given) and the viewers' runtime, stepping
/// every viewer, until `done` holds (true) or `limit` passes (false).
inline bool turn_until(NativeHost* host, boost::asio::io_context& viewers_io, const std::vector<ViewClient*>& viewers,
                       const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (host != nullptr) {
      host->io.restart();
      host->io.poll();
    }
    viewers_io.restart();
    viewers_io.poll();
    for (auto* v : viewers) v->step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace brindlet_app_host::test_support
