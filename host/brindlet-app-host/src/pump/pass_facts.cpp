// The facts phases of the pass: who receives the picture, which encoder makes it,
// the share's state, and the one comparison with the model that writes what
// changed, so that an idle pass sends nothing.
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/pump/pass.hpp"

#include <algorithm>

namespace brindlet_app_host::pump {

// Builds the encoder record from what the plan intends and what encoders have reported. While a
// probe is pending, an unknown backend still gives a record, with an empty backend word and
// checking set; with no probe pending, it gives nothing.
std::optional<Encoder> encoder_record(const PicturePlan& plan, const std::vector<EncoderOutcome>& outcomes) {
  const auto candidates = plan.candidates();
  const brindlet_pipeline::TierCodec codec = candidates.empty() ? plan.tiers.default_codec : candidates.front();
  const auto codec_number = static_cast<std::uint8_t>(codec);

  // 255 stands for no known backend until an entry or an outcome replaces it.
  std::uint8_t backend = 255;
  for (const auto& entry : plan.tiers.encoder_entries) {
    if (entry.codec != codec) continue;
    // The first entry for the codec decides: even if its backend list is empty, the search stops
    // and later entries are not looked at.
    if (!entry.backends.empty()) backend = entry.backends.front();
    break;
  }
  const EncoderOutcome* outcome = nullptr;
  for (const auto& o : outcomes) {
    if (o.codec == codec_number) {
      outcome = &o;
      break;
    }
  }
  // A reported outcome overrides the plan's first choice, since it tells which backend was really
  // used.
  if (outcome != nullptr) backend = outcome->backend;

  std::optional<std::string> fallback;
  if (outcome != nullptr && outcome->error) {
    // The plan's note comes before the encoder's error: "a" and "b" give "a; b".
    fallback = plan.choice_note ? *plan.choice_note + "; " + *outcome->error : *outcome->error;
  } else {
    fallback = plan.choice_note;
  }
  const bool known = backend != 255;
  if (!known && !plan.probe_pending) return std::nullopt;
  return Encoder{
      .backend = known ? std::string(backend_word(backend)) : std::string(),
      .codec = std::string(codec_word(codec_number)),
      .gpu = plan.gpu_name,
      .hardware = known && hardware_backend(backend),
      .fallback = std::move(fallback),
      .checking = plan.probe_pending,
  };
}

void Pass::facts_receiving() {
  {
    // The ids are copied so that the track table is asked with the state mutex free, which keeps
    // the lock order that share_failed relies on.
    std::lock_guard lock(c_.state.mutex);
    session_ids_.assign(c_.state.record.sessions.begin(), c_.state.record.sessions.end());
  }
  receiving_ = c_.tracks.any_receiving(session_ids_);
}

void Pass::facts_encoder() {
  if (c_.plan == nullptr) {
    encoder_.reset();
    return;
  }
  PicturePlan plan;
  {
    // Plan and outcomes are each copied under their own lock, so the two are never held together
    // and the record is built with neither.
    std::shared_lock lock(c_.plan->mutex);
    plan = c_.plan->plan;
  }
  std::vector<EncoderOutcome> outcomes;
  if (c_.encoder_outcomes != nullptr) {
    std::lock_guard lock(c_.encoder_outcomes->mutex);
    outcomes = c_.encoder_outcomes->list;
  }
  encoder_ = encoder_record(plan, outcomes);
}

namespace {
// The worse of two kept-out bytes (failed beats supported beats confirmed); a
// value outside 0..2 loses.
std::uint8_t worse(std::uint8_t a, std::uint8_t b) {
  // With both out of range the result is out of range too: worse(255, 7) gives 7.
  if (a > 2) return b;
  if (b > 2) return a;
  return std::max(a, b);
}
}  // namespace

void Pass::facts_health() {
  bool watchers_set = false;
  std::optional<platform::SourceInfo> shared;
  {
    std::lock_guard lock(c_.state.mutex);
    const ShareRecord& r = c_.state.record;
    // The sign's byte counts only while the sign has windows. An exclusion of 255 and a sign byte
    // of 1 give 1.
    kept_out_ = r.sign.windows ? worse(r.exclusion, r.sign.kept_out) : r.exclusion;
    watchers_set = r.watchers_set;
    if (watchers_set) shared = r.shared;
  }
  // The platform is asked outside the program state mutex.
  source_answer_ = 1;
  // The answer stays 1 when nobody was asked; a platform that was asked turns it into 0 for tag 0
  // and 2 for any other tag.
  if (watchers_set && c_.platform != nullptr) {
    source_answer_ = c_.platform->source_blocked(shared).tag == 0 ? 0 : 2;
  }
  std::optional<std::uint8_t> blocked;
  if (c_.capture_blocked != nullptr) blocked = c_.capture_blocked->load(std::memory_order_acquire);
  // The record may have changed while the platform was asked, so it is read afresh: shared_ and
  // share_state_ come from the same reading and fit each other. The failure is passed as a pointer
  // into the record, so the state has to be computed before this lock goes.
  std::lock_guard lock(c_.state.mutex);
  const ShareRecord& r = c_.state.record;
  shared_ = r.shared;
  share_state_ = compute_share_state({
      .shared = r.shared.has_value(),
      .share_ended = r.share_ended,
      .failure = r.failure ? &*r.failure : nullptr,
      .capture_blocked_code = blocked,
  });
}

void Pass::facts_model() {
  std::lock_guard lock(c_.model.mutex());
  PumpFacts& facts = c_.model.facts();
  // Kept apart from the other comparisons so that the log line appears only when the encoder
  // itself changed.
  const bool encoder_differs = !(facts.encoder == encoder_);
  if (facts.receiving != receiving_ || facts.source_answer != source_answer_ || !(facts.share_state == share_state_) ||
      encoder_differs) {
    if (encoder_differs) log::to("encoders")->info("share.encoder: {}", describe_option(encoder_));
    facts.receiving = receiving_;
    facts.source_answer = source_answer_;
    facts.share_state = share_state_;
    facts.encoder = encoder_;
    c_.model.refresh_model();
  }
  // The first share, and every move to another source, reach the model here.
  if (!(facts.shared_source == shared_)) {
    facts.shared_source = shared_;
    c_.model.refresh_model();
  }
  // 255 leaves the last reported value standing instead of overwriting it.
  if (kept_out_ != 255 && kept_out_ != facts.kept_out) {
    facts.kept_out = kept_out_;
    c_.model.refresh_model();
  }
  c_.model.flush();
}

}  // namespace brindlet_app_host::pump
