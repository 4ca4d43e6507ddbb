// The decisions the program's start makes from what it reads (settings, options,
// the platform's answers), each a function of its inputs so that the start
// itself only gathers inputs and applies answers.
#pragma once

#include "brindlet_app_host/doors.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/restart.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_netctl/budget.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::start {

/// The memory kept media may use: a quarter of the physical memory, at most
/// 4,000,000,000 bytes; 2,000,000,000 when the memory size is not known.
std::uint64_t memory_budget(std::optional<std::uint64_t> physical_bytes);

/// This computer's physical memory in bytes, when the system tells it.
std::optional<std::uint64_t> physical_memory();

/// The frame rate the host offers for the `best_picture_fps` setting (60 when
/// unset): raised to a multiple of 30 when one below it, at most 120, and 60 in
/// place of a faster rate when the plan cannot keep the picture at that rate.
std::uint32_t offered_fps(const PicturePlan& plan, std::optional<std::int64_t> best_picture_fps);

/// The clips kept in a folder: files directly in it whose extension is "mp4" in
/// any case, and their size in whole megabytes (bytes ÷ 1,000,000, rounded down).
/// An unreadable folder holds none.
struct ClipsCount {
  std::uint64_t count = 0;
  std::uint64_t megabytes = 0;
  std::uint64_t bytes = 0;  ///< the sizes added up, for the model's folder figures
  bool operator==(const ClipsCount&) const = default;
};
ClipsCount count_clips(const std::filesystem::path& folder);

/// The clips folder when the settings name none: the `brindlet` folder of the
/// videos folder of `home` (HOME, else USERPROFILE), the one the Player saves
/// into too; none without a home.
std::optional<std::filesystem::path> default_clips_folder(const std::optional<std::string>& home);

/// What the reach of view links is worked out from.
struct ReachInputs {
  std::optional<std::string> advertise;            ///< --advertise
  boost::asio::ip::address bind_address;           ///< loopback with --local
  std::optional<std::string> local_network_address;///< this computer's address on its network
  bool has_page = false;
  bool relay = false;                              ///< --relay given
  bool service = false;                            ///< a service address is configured
  std::optional<std::string> stored;               ///< the settings' `reach` word
};

struct Reach {
  /// The address links name; none when links can only be used on this computer.
  std::optional<std::string> links_address;
  brindlet_model::ReachMode mode = brindlet_model::ReachMode::Nowhere;
  bool operator==(const Reach&) const = default;
};

/// The address links name and the reach mode: a stored `this_network` stays when
/// the network can be reached, a stored `anywhere` stays with a relay or a service
/// (else it becomes `this_network`, or `nowhere`); otherwise `anywhere` with a
/// relay, `this_network` when the network can be reached, else `nowhere`.
Reach work_out_reach(const ReachInputs& in);

/// What this computer offers, for the list of missing features.
struct Offers {
  bool marks_overlay = false;
  bool sound_apps = false;
  bool tells_owner_input = false;
  bool injector = false;
  bool relay_or_service = false;
  brindlet_model::ReachMode reach = brindlet_model::ReachMode::Nowhere;
  bool voice_output = false;
  bool update_address = false;
};

/// The words of what this computer cannot offer, in the order `marks`,
/// `sound_apps`, `owner_input_first`, `reach_anywhere`, `reach_network`,
/// `talk_through`, `microphone`, `updates`.
std::vector<std::string> missing_features(const Offers& offers);

/// The door numbers to wait for: with a page its port over TCP and UDP, else the
/// native port over UDP; then the WebTransport port over UDP. Port 0 is left out.
std::vector<doors::DoorNumber> door_numbers(bool has_page, std::uint16_t page_port, std::uint16_t native_port,
                                            std::uint16_t wt_port);

/// Opens one door; answers its error text when it cannot.
using DoorOpener = std::function<std::optional<std::string>()>;

/// Waits (up to `timing.limit`) until the numbers are free, then opens the native
/// door and the WebTransport door in that order. The first door that cannot open
/// ends the step with its error text; numbers still held after the wait are not
/// an error by themselves.
std::optional<std::string> open_doors(const boost::asio::ip::address& address,
                                      const std::vector<doors::DoorNumber>& numbers, doors::WaitTiming timing,
                                      const DoorOpener& native, const DoorOpener& webtransport);

/// The stream budget's settings the host runs with: 150000 kbps for any stream,
/// 50000 for an upload-bound one while learning, video within 60 % of the
/// capacity less 5000 kbps, and no learning.
brindlet_netctl::BudgetConfig budget_config();

/// How long a person may stay idle: `idle_minutes` × 60 s when the setting is at
/// least 1; none (nobody is removed for idling) otherwise.
std::optional<std::chrono::seconds> idle_limit(std::optional<std::int64_t> idle_minutes);

/// What a start that returns from a restart carries on from the host before it.
struct Returning {
  brindlet_model::Scope scope = brindlet_model::Scope::Off;
  /// The view link the earlier host kept; present only with the scope
  /// `Everyone` and while the wall clock is below the link's expiry.
  std::optional<restart::KeptLink> link;
  bool operator==(const Returning&) const = default;
};

/// What an honoured restart record hands on at `now_ms` (Unix ms): its scope, and
/// its view link when the scope is `Everyone` and `now_ms` is below the link's
/// expiry (a link under another scope, or an expired one, is dropped without a
/// word). Nothing when no record was honoured.
std::optional<Returning> returning_from(const restart::TakeOutcome& outcome, std::int64_t now_ms);

/// "made in {ms} ms (the encoders: known)" or "… (the encoders: probed once serving)".
std::string made_line(std::int64_t ms, bool encoders_known);

}  // namespace brindlet_app_host::start
