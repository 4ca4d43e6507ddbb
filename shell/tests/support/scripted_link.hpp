// A model link double for tests: posts its scripted states when it starts,
// answers each command by its kind from a script (commands of other kinds get
// no answer), and keeps what it was sent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlet_shell/app/model_link.hpp"

namespace brindlet_shell::test_support {

class ScriptedLink {
 public:
  std::vector<app::TrayState> states;
  std::map<std::string, app::AnswerResult> answers;

  /// What the link was sent, in order; safe to read once the link has ended.
  [[nodiscard]] std::vector<app::LinkMessage> received() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->messages;
  }

  [[nodiscard]] app::LinkBody body() const {
    return [states = states, answers = answers, seen = seen_](app::LinkChannel& channel, app::EventProxy proxy) {
      for (const auto& state : states) proxy.post(app::ModelState{state});
      while (auto message = channel.receive()) {
        if (auto* command = std::get_if<app::ModelCommand>(&*message)) {
          if (auto it = answers.find(command->kind); it != answers.end()) {
            proxy.post(app::ModelAnswer{command->kind, it->second});
          }
        }
        std::lock_guard lock(seen->mutex);
        seen->messages.push_back(std::move(*message));
      }
    };
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<app::LinkMessage> messages;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace brindlet_shell::test_support
