// Arrival: the short, best-effort question a Player started for a link asks
// the host before it connects, for the names of the computer and its owner to
// title its window with. One plain HTTP/1.1 request to the host's page route
// `/offer.json` at the `--msp-port` number over TCP, answered with a JSON
// object whose member `arrival` holds `computer` and `owner`.
//
// Every failure simply means "no answer": nothing is logged or reported. The
// names are unauthenticated (anyone answering on that address may claim any
// name), so they only title the window and the interface until the host's own
// session row arrives over the authenticated session.
//
// The link's secret never leaves the Player: the request carries the token's
// id and pin only (`link_of`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_player {

/// What the host said about itself: a computer name (never empty) and,
/// when it gave one, its owner's name.
struct Arrival {
  std::string computer;
  std::optional<std::string> owner;
  bool operator==(const Arrival&) const = default;
};

namespace arrival {

/// How long connecting and sending may take together, from the probe's start.
inline constexpr std::chrono::milliseconds deadline{700};
/// The most of an answer that is read; the rest is left unread.
inline constexpr std::size_t max_answer = 65536;

/// The part of a link's token the host may see: the text before its last ".",
/// that is its id and pin joined by the dot (the whole text when it has no dot).
std::string_view link_of(std::string_view token);

/// Asks `host` (as given; surrounding "[" and "]" are stripped for resolving)
/// at TCP `port` for the names behind `link` (sent as it is, not escaped).
/// Name resolution comes first and is not bounded; connecting and sending then
/// share `budget`, and every read waits at most what was left of it when
/// reading began. Blocks the calling thread; nothing on any failure.
std::optional<Arrival> probe(std::string_view host, std::uint16_t port, std::string_view link,
                             std::chrono::milliseconds budget = deadline);

/// Reads a whole HTTP response: the head (valid UTF-8) must have the status
/// "200"; the body must be one JSON value (white space may follow; nesting up
/// to 128 levels) whose member `arrival` is an object with a text `computer`
/// and optionally a text `owner`, each trimmed of white space, empty counting
/// as absent. Nothing when any of that fails or the computer is absent.
std::optional<Arrival> parse_answer(std::string_view response);

/// `--computer` when given, else the arrival's computer, else nothing (the
/// caller then uses `default_computer_name`).
std::optional<std::string> pick_computer(const std::optional<std::string>& flag, const std::optional<Arrival>& found);

/// `--owner` when given, else the arrival's owner when there is one, else nothing.
std::optional<std::string> pick_owner(const std::optional<std::string>& flag, const std::optional<Arrival>& found);

}  // namespace arrival
}  // namespace brindlet_player
