// Test doubles of the neighbours the program holds behind interfaces: a marks hub
// that records the calls it gets, and update files kept in memory.
#pragma once

#include "brindlet_app_host/program/neighbours.hpp"

#include <map>
#include <string>
#include <vector>

namespace brindlet_app_host::test_doubles {

/// Records each call as a line ("set_person ann", "replay_rewind 7 100 200", ...);
/// gives slots 1..253 in order of first asking.
class RecordingMarksHub final : public MarksHub {
 public:
  void set_person(std::string_view key, std::string_view, std::string_view) override {
    calls.push_back("set_person " + std::string(key));
  }
  std::optional<std::uint8_t> slot_for(std::string_view key, std::string_view) override {
    calls.push_back("slot_for " + std::string(key));
    if (auto it = slots.find(std::string(key)); it != slots.end()) return it->second;
    if (slots.size() >= 253) return std::nullopt;
    const auto slot = static_cast<std::uint8_t>(slots.size() + 1);
    slots.emplace(std::string(key), slot);
    return slot;
  }
  void clear_person(std::uint64_t id, std::uint8_t slot, std::uint64_t time_us) override {
    calls.push_back("clear_person " + std::to_string(id) + " " + std::to_string(slot) + " " + std::to_string(time_us));
  }
  void send_all() override { calls.push_back("send_all"); }
  void replay_rewind(std::uint64_t session, std::uint64_t from_us, std::uint64_t now_us) override {
    calls.push_back("replay_rewind " + std::to_string(session) + " " + std::to_string(from_us) + " " +
                    std::to_string(now_us));
  }
  void back_to_live() override { calls.push_back("back_to_live"); }

  std::vector<std::string> calls;
  std::map<std::string, std::uint8_t> slots;
};

/// The last update's record and the staged flag per folder, in memory.
class MemoryUpdateFiles final : public update::UpdateFiles {
 public:
  std::optional<update::Last> read_last(const std::filesystem::path& folder) override {
    auto it = last.find(folder);
    return it == last.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<update::Last> take_last(const std::filesystem::path& folder) override {
    auto out = read_last(folder);
    last.erase(folder);
    return out;
  }
  void remove_staged(const std::filesystem::path& folder) override { staged.erase(folder); }

  std::map<std::filesystem::path, update::Last> last;
  std::map<std::filesystem::path, bool> staged;
};

}  // namespace brindlet_app_host::test_doubles
