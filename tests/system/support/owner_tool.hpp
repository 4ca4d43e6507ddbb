// A host on the fixture picture, its owner's side through `brindlet-view-link
// --watch` (the people rows and moments the owner's model shows, and model
// commands sent as the owner) and Players joining with the owner's link, for
// the tests of people, control and clips. The link tool runs in a folder of
// its own: its output holds the ticket, which must appear nowhere else.
// Header-only: it names the programs by the test binary's definitions.
#pragma once

#include "support/program.hpp"

#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_system_test {

/// The line the link tool prints: where the native door is, and the ticket
/// (its own name: viewer_evidence.hpp has a `ViewLink` of another layout).
struct OwnerLink {
  std::string port;
  std::string cert_sha256;
  std::string ticket;
};

/// The host and its owner's tool, started in `folder` (the tool's outputs go
/// to a folder of their own, beside it).
class OwnedHost {
 public:
  /// `host_args` come after `--local --data <folder>/data` and doors on free ports.
  OwnedHost(const fs::path& folder, std::vector<std::string> host_args,
            std::map<std::string, std::optional<std::string>> host_env = {});

  /// Starts the owner's tool once the host listens; false (with the reason in
  /// `why()`) when either did not come up.
  bool start_owner();

  Program& host() { return *host_; }
  Program& owner() { return *owner_; }
  /// Whether the owner's tool was started and has not ended.
  bool owner_running() { return owner_ && !owner_->poll(); }
  const OwnerLink& link() const { return link_; }
  const fs::path& data() const { return data_; }
  const std::string& why() const { return why_; }

  /// Sends `command NAME ARGS` and waits for its answer line; the line, or
  /// none when no answer came within `limit`.
  std::optional<std::string> command(const std::string& name, const std::string& args,
                                     std::chrono::milliseconds limit = 60s);
  /// What the owner's tool printed after the ticket's line, and its errors.
  std::string owner_printed() const;
  /// The latest `people ...` line the owner's tool printed ("" if none yet).
  std::string people() const;
  /// The ids of the latest `people` line.
  std::vector<std::string> people_ids() const;

  /// Options and environment for a Player joining with this host's link;
  /// `ticket` replaces the link's own (a forged one).
  ProgramStart player(const std::string& name, const fs::path& folder, std::vector<std::string> extra = {},
                      std::optional<std::string> ticket = std::nullopt) const;

 private:
  fs::path folder_;
  fs::path owner_folder_;
  fs::path data_;
  std::unique_ptr<Program> host_;
  std::unique_ptr<Program> owner_;
  OwnerLink link_;
  std::string why_;
  std::map<std::string, std::size_t> answers_seen_;  // by command name
};

// ---- definitions


inline OwnedHost::OwnedHost(const fs::path& folder, std::vector<std::string> host_args,
                     std::map<std::string, std::optional<std::string>> host_env)
    : folder_(folder), owner_folder_(folder.string() + "-owner"), data_(folder / "data") {
  fs::create_directories(owner_folder_);
  // Doors on ports the system picks: other tests' hosts run at the same time.
  std::vector<std::string> args{BRINDLET_HOST_PROGRAM, "--local", "--data", data_.string(), "--native-port", "0",
                                "--wt-port", "0"};
  args.insert(args.end(), host_args.begin(), host_args.end());
  host_ = std::make_unique<Program>(ProgramStart{"host", std::move(args), folder_, std::move(host_env)});
}

inline bool OwnedHost::start_owner() {
  if (!host_->wait_event("listening", 120s)) {
    why_ = "the host did not listen:\n" + host_->printed();
    return false;
  }
  owner_ = std::make_unique<Program>(ProgramStart{
      "owner", {BRINDLET_VIEW_LINK_PROGRAM, "--watch", (data_ / "shell.launch").string()}, owner_folder_, {}});
  if (!owner_->wait_text("\npeople ", 120s)) {
    why_ = "the owner's tool did not come up: " + owner_->err();
    return false;
  }
  std::istringstream first(owner_->out());
  first >> link_.port >> link_.cert_sha256 >> link_.ticket;
  return !link_.ticket.empty();
}

inline std::optional<std::string> OwnedHost::command(const std::string& name, const std::string& args,
                                              std::chrono::milliseconds limit) {
  const std::string head = "answer " + name + " ";
  if (!owner_->send_line("command " + name + " " + args)) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string out = owner_->out();
    std::size_t seen = 0;
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
      if (at != 0 && out[at - 1] != '\n') continue;
      if (++seen > answers_seen_[name]) {
        const auto line_end = out.find('\n', at);
        if (line_end == std::string::npos) break;
        answers_seen_[name] = seen;
        return out.substr(at, line_end - at);
      }
    }
    if (std::chrono::steady_clock::now() >= end || owner_->poll()) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

inline std::string OwnedHost::owner_printed() const {
  if (!owner_) return {};
  const std::string out = owner_->out();
  const auto first = out.find('\n');
  return "--- owner, after the link:\n" + (first == std::string::npos ? std::string() : out.substr(first + 1)) +
         "--- owner's errors:\n" + owner_->err();
}

inline std::string OwnedHost::people() const {
  const std::string out = owner_ ? owner_->out() : std::string();
  const auto at = out.rfind("\npeople ");
  if (at == std::string::npos) return {};
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

inline std::vector<std::string> OwnedHost::people_ids() const {
  std::istringstream words(people());
  std::string word;
  std::vector<std::string> ids;
  words >> word >> word;  // "people" and the count
  while (words >> word) ids.push_back(word.substr(0, word.rfind(':')));
  return ids;
}

inline ProgramStart OwnedHost::player(const std::string& name, const fs::path& folder, std::vector<std::string> extra,
                               std::optional<std::string> ticket) const {
  std::vector<std::string> args{BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", link_.port,
                                "--cert-sha256", link_.cert_sha256, "--identity-dir",
                                (folder / (name + "-identity")).string(), "--name", name};
  args.insert(args.end(), extra.begin(), extra.end());
  // The ticket only through the environment, never on a command line.
  return ProgramStart{name, std::move(args), folder,
                      {{"BRINDLET_TICKET", ticket.value_or(link_.ticket)}, {"SDL_AUDIODRIVER", "dummy"}}};
}

}  // namespace brindlet_system_test
