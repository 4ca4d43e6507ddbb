// The probe's summary for problem reports: outcome, attempts and cause.
#include "brindlet_enc_vt/encoders.hpp"

#include <algorithm>

namespace brindlet_enc_vt::encoders {

namespace {

// A report word: 1 to 64 characters of a-z, 0-9, ".", "_", "+", "-"; else "other".
std::string clean_word(std::string_view text) {
  // A text that breaks the rule is replaced as a whole, not repaired: "H264" gives "other" because
  // of its capital letter.
  if (text.empty() || text.size() > 64) return "other";
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return "other";
  }
  return std::string(text);
}

std::string codec_word(VideoCodec codec) { return clean_word(brindlet_pipeline::codec_text(codec)); }

}  // namespace

std::pair<EncoderSummary, std::optional<std::string>> summarize(const EncoderReport& report) {
  EncoderSummary summary;
  // Checked before the empty list, since inventory returns a report without codecs when a missing
  // backend was asked for. The other order would call that "none_passed".
  if (report.forced_missing) {
    summary.why = "forced_missing";
  } else if (report.codecs.empty()) {
    summary.why = "none_passed";
  } else if (report.codecs.front().backend != Backend::software) {
    summary.why = "first_passed";
  } else {
    summary.why = "software_only";
  }
  // With no passing codec, chosen is left as it was constructed.
  if (!report.codecs.empty()) summary.chosen = std::string(backend_word(report.codecs.front().backend));

  std::vector<Attempt> tried;
  // Keeps the backends in order of first appearance, passing entries before failures, so that each
  // gets one overall attempt. The search is linear over a handful of values.
  std::vector<Backend> seen;
  auto note_backend = [&](Backend b) {
    if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b);
  };
  for (const CodecEntry& e : report.codecs) note_backend(e.backend);
  for (const FailureEntry& f : report.failures) note_backend(f.backend);
  // The overall attempt has no codec and passes when the backend has at least one main entry. A
  // backend that encodes HEVC but fails AV1 is "passed" here, then appears below as passed for
  // HEVC and failed for AV1.
  for (Backend b : seen) {
    const bool passed =
        std::any_of(report.codecs.begin(), report.codecs.end(), [&](const CodecEntry& e) { return e.backend == b; });
    tried.push_back(Attempt{std::string(backend_word(b)), std::nullopt, passed ? "passed" : "failed"});
  }
  for (const CodecEntry& e : report.codecs) {
    tried.push_back(Attempt{std::string(backend_word(e.backend)), codec_word(e.codec), "passed"});
  }
  for (const FailureEntry& f : report.failures) {
    // The result is read from the wording of the failure text, so backends must keep "hung" and
    // "crashed" in their messages. A text with both words counts as "hung".
    std::string result = f.why.find("hung") != std::string::npos      ? "hung"
                         : f.why.find("crashed") != std::string::npos ? "crashed"
                                                                      : "failed";
    tried.push_back(Attempt{std::string(backend_word(f.backend)), codec_word(f.codec), std::move(result)});
  }
  // The cut drops from the end, where the failures per codec stand; the overall attempts come
  // first and are the last to go.
  if (tried.size() > kMaxAttempts) tried.resize(kMaxAttempts);
  summary.tried = std::move(tried);

  std::optional<std::string> cause;
  auto any_result = [&](std::string_view r) {
    return std::any_of(summary.tried.begin(), summary.tried.end(), [&](const Attempt& a) { return a.result == r; });
  };
  // The first matching branch wins, so a crash hides a hang, and both hide "no_hardware". When
  // none matches the cause stays empty and probe files no problem report.
  if (summary.why == "forced_missing") {
    cause = "forced_missing";
  } else if (summary.why == "none_passed") {
    cause = "no_encoder";
  } else if (any_result("crashed")) {
    cause = "backend_crashed";
  } else if (any_result("hung")) {
    cause = "backend_hung";
  } else if (summary.why == "software_only") {
    cause = "no_hardware";
  } else if (std::any_of(report.failures.begin(), report.failures.end(), [](const FailureEntry& f) {
               // A failed H.264 outside software is reported even if another backend encodes it;
               // failures of the other codecs alone give no cause.
               return f.codec == VideoCodec::h264 && f.backend != Backend::software;
             })) {
    cause = "hardware_h264_failed";
  }
  return {std::move(summary), std::move(cause)};
}

// The answer may be outdated as soon as the lock is released, so new_report checks the flag again
// under its own lock.
bool ProcessReports::silenced() const {
  std::lock_guard lock(mutex_);
  return silenced_;
}

// Replaces an earlier summary, and does so while silenced too; the caller decides.
void ProcessReports::set_encoder_summary(EncoderSummary summary) {
  std::lock_guard lock(mutex_);
  summary_ = std::move(summary);
}

void ProcessReports::new_report(std::string_view kind, std::string_view cause) {
  std::lock_guard lock(mutex_);
  // A report made while silenced is dropped, not kept for later.
  if (!silenced_) reports_.emplace_back(std::string(kind), std::string(cause));
}

// Affects later reports; those already stored stay.
void ProcessReports::set_silenced(bool silenced) {
  std::lock_guard lock(mutex_);
  silenced_ = silenced;
}

// Returns a copy made under the lock, so the caller can use it without holding the mutex.
// reports() does the same.
std::optional<EncoderSummary> ProcessReports::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

std::vector<std::pair<std::string, std::string>> ProcessReports::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace brindlet_enc_vt::encoders
