/*
 * Writes the player's events to standard output, one JSON object per line. emit() has the event
 * build its line, for which std::visit picks the fields() overload of the kind it holds, and then
 * writes it under the same mutex that print_text() takes. A new kind needs both a fields()
 * overload and an event member holding its name, or the visits do not compile.
 */
#include "brindlet_player/events.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <unistd.h>

#include "brindlet_msp/json_writer.hpp"

namespace brindlet_player {
namespace {

using brindlet_msp::ObjectWriter;

// The signed counter (the playout speed correction) is the only signed value
// of an event; the shared writer writes unsigned integers only.
void signed_field(ObjectWriter& o, std::string_view key, std::int32_t value) {
  // The writer puts down the key, and the digits are then appended straight to its output string,
  // so nothing may be written between the two.
  o.key(key);
  // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  o.out().append(buf, res.ptr);
}

// Each kind's fields in the order of the line.
void fields(ObjectWriter& o, const Event::Identity& e) { o.field("cert", e.cert); }

void fields(ObjectWriter& o, const Event::Connecting& e) {
  o.field("host", e.host);
  o.field("transport", e.transport);
}

void fields(ObjectWriter& o, const Event::FirstPicture& e) {
  o.field("elapsed_ms", e.elapsed_ms);
  o.field("unix_us", e.unix_us);
  o.field("offscreen", e.offscreen);
}

void fields(ObjectWriter& o, const Event::Connected& e) {
  o.field("via", e.via);
  o.field("transport", e.transport);
  o.field("width", e.width);
  o.field("height", e.height);
  o.field("fps", e.fps);
  o.field("codec", e.codec);
  o.optional_field("view", e.view);
}

void fields(ObjectWriter& o, const Event::Stats& e) {
  o.field("rtt_ms", e.rtt_ms);
  o.field("loss_pct", e.loss_pct);
  o.field("decode_ms", e.decode_ms);
  o.field("bitrate_kbps", e.bitrate_kbps);
  o.field("fps", e.fps);
  o.field("present_ms", e.present_ms);
  o.field("capture_to_glass_ms", e.capture_to_glass_ms);
  o.field("dropped_frames", e.dropped_frames);
  o.field("decoded_fps", e.decoded_fps);
  o.field("decode_gap_max_ms", e.decode_gap_max_ms);
  o.field("recoveries", e.recoveries);
  o.field("audio_packets", e.audio_packets);
  o.field("audio_decoded", e.audio_decoded);
  o.field("audio_played_ms", e.audio_played_ms);
  o.field("audio_underruns", e.audio_underruns);
  o.field("audio_concealed", e.audio_concealed);
  o.field("audio_trimmed_ms", e.audio_trimmed_ms);
  o.field("audio_queue_ms", e.audio_queue_ms);
  o.field("audio_target_ms", e.audio_target_ms);
  o.field("audio_jitter_ms", e.audio_jitter_ms);
  signed_field(o, "audio_speed_ppm", e.audio_speed_ppm);
  o.field("voice_sent", e.voice_sent);
  o.field("voice_unsent", e.voice_unsent);
  o.field("voice_gap_max_ms", e.voice_gap_max_ms);
  o.field("occluded_frames", e.occluded_frames);
  o.field("covered", e.covered);
  o.field("model_stalls", e.model_stalls);
  o.field("model_renewals", e.model_renewals);
  o.field("shown_hdr", e.shown_hdr);
  o.field("shown_444", e.shown_444);
}

void fields(ObjectWriter& o, const Event::Error& e) {
  o.optional_field("code", e.code);
  o.field("message", e.message);
}

void fields(ObjectWriter& o, const Event::Ended& e) { o.field("reason", e.reason); }

void fields(ObjectWriter& o, const Event::Session& e) {
  o.field("phase", e.phase);
  o.field("level", e.level);
  o.field("controls_off", e.controls_off);
  o.optional_field("ask", e.ask);
}

void fields(ObjectWriter& o, const Event::Moment& e) { o.field("kind", e.kind); }

void fields(ObjectWriter& o, const Event::Stalled& e) {
  o.field("domain", e.domain);
  o.field("renew_link", e.renew_link);
}

void fields(ObjectWriter& o, const Event::ModelRenewed& e) { o.field("commands", e.commands); }

void fields(ObjectWriter& o, const Event::Shift& e) {
  o.field("behind", e.behind);
  o.optional_field("from_us", e.from_us);
  o.optional_field("refused", e.refused);
}

void fields(ObjectWriter& o, const Event::Clip& e) {
  o.optional_field("path", e.path);
  o.optional_field("error", e.error);
  o.field("bytes", e.bytes);
}

void fields(ObjectWriter& o, const Event::Mark& e) {
  o.field("stroke", e.stroke);
  o.field("person", e.person);
  o.field("picture_us", e.picture_us);
  o.field("seen_host_us", e.seen_host_us);
}

void fields(ObjectWriter& o, const Event::MarkRefused& e) { o.field("code", e.code); }

void fields(ObjectWriter& o, const Event::Drawing& e) { o.field("on", e.on); }

void fields(ObjectWriter& o, const Event::MarkDown& e) { o.field("host_us", e.host_us); }

void fields(ObjectWriter& o, const Event::Microphone& e) {
  o.field("on", e.on);
  o.optional_field("why", e.why);
}

void fields(ObjectWriter& o, const Event::Control& e) {
  o.field("controlling", e.controlling);
  o.optional_field("pointer", e.pointer);
  o.field("system_keys", e.system_keys);
  o.field("fullscreen", e.fullscreen);
}

void fields(ObjectWriter& o, const Event::Cursor& e) {
  o.field("shape_id", e.shape_id);
  o.field("x", e.x);
  o.field("y", e.y);
  o.field("visible", e.visible);
  o.field("clipped", e.clipped);
}

void fields(ObjectWriter& o, const Event::Screen& e) {
  o.field("phase", e.phase);
  o.field("title", e.title);
  o.optional_field("line", e.line);
}

void fields(ObjectWriter& o, const Event::Notice& e) {
  o.field("text", e.text);
  o.field("tone", e.tone);
}

// One write may take only part of the bytes: if 60 of 100 are accepted, the loop goes on with the
// other 40. A call interrupted by a signal is repeated.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed or unwritable: the text is lost
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_locked(std::string_view bytes) {
  // A parent that stopped reading must not end the Player: writes to a pipe
  // without a reader fail with EPIPE instead.
  static const bool sigpipe_ignored = [] {
    // The static's initializer runs once, even with several threads arriving together, and before
    // the first byte is written. The setting holds for the whole process, so writes to other
    // broken pipes and sockets fail with EPIPE as well.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  // Held across the whole loop in write_all(), since a line written in several parts could
  // otherwise have another thread's text in its middle. Other code that writes to standard output
  // must take the same mutex to keep this true.
  std::lock_guard lock(events::stdout_mutex());
  write_all(bytes);
}

}  // namespace

// The name comes from the event member of whichever kind is held, so no separate table has to be
// kept in step.
std::string_view Event::name() const {
  return std::visit([](const auto& k) { return k.event; }, kind);
}

std::string Event::line() const {
  std::string out;
  out.reserve(128);
  ObjectWriter o(out);
  // The name goes first, ahead of the kind's own fields: an Ended event is written as event and
  // then reason.
  o.field("event", std::string(name()));
  std::visit([&](const auto& k) { fields(o, k); }, kind);
  // The object must be closed before out is returned, because the writer works directly on that
  // string.
  o.close();
  return out;
}

namespace events {

// A static inside the function is built on first use, so the mutex is ready even for a caller that
// runs during the start-up of other globals.
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

void emit(const Event& event) {
  std::string line = event.line();
  // The newline joins the string before the lock is taken; written by a second call, it could land
  // after another thread's line.
  line.push_back('\n');
  write_locked(line);
}

// No newline is added here, so the text must bring its own.
void print_text(std::string_view text) { write_locked(text); }

}  // namespace events
}  // namespace brindlet_player
