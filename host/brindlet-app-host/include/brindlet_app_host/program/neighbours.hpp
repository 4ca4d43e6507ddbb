// What the program needs of neighbours that are not part of this build yet: the
// marks hub (the shared drawing of marks over the picture) and the update part (the checker, stager and the record of the
// last update). Each is an interface
// the program holds; the program starts without them (no marks overlay here, and
// no update key is trusted). The update words and the record of the last update
// are the updater's own (`brindlet_update`), named here as the program uses them.
#pragma once

#include <brindlet_update/files.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host {

/// The marks hub: the people who draw, their peers and the strokes they share.
class MarksHub {
 public:
  virtual ~MarksHub() = default;
  /// Adds or updates a person's entry (their chip) and queues it to the peers.
  virtual void set_person(std::string_view person_key, std::string_view face, std::string_view display_name) = 0;
  /// The person's slot, the lowest free one of 1..253 when the person has none; none
  /// when every slot is taken.
  virtual std::optional<std::uint8_t> slot_for(std::string_view person_key, std::string_view face) = 0;
  /// Clears the marks held in a person's slot at `time_us`.
  virtual void clear_person(std::uint64_t person_id, std::uint8_t slot, std::uint64_t time_us) = 0;
  /// Sends every peer's queued frames.
  virtual void send_all() = 0;
  /// Sends one session the marks kept from `from_us` up to `now_us`.
  virtual void replay_rewind(std::uint64_t session, std::uint64_t from_us, std::uint64_t now_us) = 0;
  /// Back to the live picture: nothing changes.
  virtual void back_to_live() = 0;
};

namespace update {

/// How the last update ended and its record (`last.json`): the updater's own
/// words, shared with the applier.
using brindlet_update::Last;
using brindlet_update::Outcome;
using brindlet_update::outcome_of_word;
using brindlet_update::outcome_word;

/// This build's version as a semantic version text: "0.3.8".
std::string_view version_text();

/// The update part's files as the program reads them at its start.
class UpdateFiles {
 public:
  virtual ~UpdateFiles() = default;
  /// The record of the last update; none when there is none or it cannot be read.
  virtual std::optional<Last> read_last(const std::filesystem::path& folder) = 0;
  /// `read_last`, then the record is removed.
  virtual std::optional<Last> take_last(const std::filesystem::path& folder) = 0;
  /// Removes the staged update's record.
  virtual void remove_staged(const std::filesystem::path& folder) = 0;
};

}  // namespace update
}  // namespace brindlet_app_host
