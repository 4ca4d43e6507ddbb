// The host's reader of input records. Each item's event goes to the caller's
// sink as soon as the item is decoded, so that a record that turns out to be
// malformed further on still delivers the events before the bad item; nothing
// of the bad item itself is delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>

#include "brindlet_input/events.hpp"
#include "brindlet_input/records.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_input {

using brindlet_msp::WireError;

// The record's header, as read.
struct InputRecord {
  std::uint8_t version = 0;
  std::uint8_t count = 0;
  std::uint32_t sequence = 0;        // read, not acted on
  std::uint64_t client_time_us = 0;  // the client's clock; not read by the host
  bool operator==(const InputRecord&) const = default;
};

// A borrowed callable taking each decoded event: a lambda passed straight to
// the decoder lives as long as the call.
class EventSink {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EventSink> &&
             std::is_invocable_v<std::remove_reference_t<F>&, const InputEvent&>)
  EventSink(F&& f)  // NOLINT: implicit, so that a lambda can be passed directly
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* t, const InputEvent& e) { (*static_cast<std::remove_reference_t<F>*>(t))(e); }) {}

  void operator()(const InputEvent& e) const { call_(target_, e); }

 private:
  void* target_;
  void (*call_)(void*, const InputEvent&);
};

// Reads one input record (the body of a record of kind `record_kind::input`)
// and hands each event to `sink` in item order. Errors, as `WireError` texts:
// "message truncated: needed {} bytes, had {}" (the header against the
// record's length; an item's framing against the item area after the header;
// an item's fields against its own payload), "unsupported version {}", and
// "unknown {} {}" for a refused value ("mouse button", "gamepad kind",
// "motion kind", "contact action"). Decoding stops at the first error.
std::expected<InputRecord, WireError> decode_input_record(std::span<const std::uint8_t> body, EventSink sink);

}  // namespace brindlet_input
