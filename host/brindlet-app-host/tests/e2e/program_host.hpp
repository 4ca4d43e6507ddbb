// The real `brindlet` program for the native viewer's tests: started on
// loopback with its test picture, read as the shell reads it (the launch file
// gives the native door's port, its certificate's hash and what the owner's
// proof is made from).
#pragma once

#include "entry/scratch.hpp"
#include "support/shell_proof.hpp"

#include "e2e/native_host.hpp"

#include "brindlet_app_host/store/settings.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace brindlet_app_host::test_support {

// Generous: a sanitized host beside other builds is slow to start and encode.
inline constexpr auto kProgramLimit = std::chrono::seconds(150);

class ProgramHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = entry_test::make_scratch("brindlet-view"); }
  void TearDown() override {
    host_.reset();
    std::error_code ec;
    entry_test::fs::remove_all(root_, ec);
  }

  // Starts `brindlet --local --fixture --no-netcheck` (without --fixture when
  // `fixture_` is false: the real screen and sound) with `extra` arguments
  // and `env` added to its environment, and waits for its listening line;
  // false when it does not come.
  bool start_host(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    const auto data = root_ / "data";
    std::vector<std::string> args{"--local", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                  data.string()};
    if (fixture_) args.push_back("--fixture");
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("HOME", (root_ / "home").string());
    host_ = std::make_unique<entry_test::Running>(args, env, root_);
    if (host_->pid() <= 0) return false;
    if (!entry_test::eventually([&] { return host_->out().find("\"event\":\"listening\"") != std::string::npos; },
                                kProgramLimit)) {
      return false;
    }
    launch_ = nlohmann::json::parse(entry_test::slurp(data / "shell.launch"), nullptr, false);
    return !launch_.is_discarded();
  }

  // Writes `stored` (stamped with this build's format and version) as the
  // settings file the host starts with.
  void write_settings(store::Stored stored) const {
    const auto data = root_ / "data";
    entry_test::fs::create_directories(data);
    stored.format = std::string(store::settings_format);
    stored.v = store::settings_version;
    std::ofstream(data / store::settings_file_name, std::ios::binary) << store::render_settings(stored);
  }

  // What a viewer needs to join as the owner; `seed` gives each viewer of a
  // test its own proof (a proof is good once).
  ViewOptions view_options(std::uint8_t seed = 0) const {
    const auto native = launch_.at("native").get<std::string>();
    ViewOptions o;
    o.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
    o.pin = launch_.at("native_cert_sha256").get<std::string>();
    o.auth.value = shell_auth(launch_, seed);
    return o;
  }

  // What the host printed so far, for failure messages.
  std::string printed() const { return host_ ? host_->out() + host_->err() : std::string(); }

  entry_test::fs::path root_;
  bool fixture_ = true;
  std::unique_ptr<entry_test::Running> host_;
  nlohmann::json launch_;
};

}  // namespace brindlet_app_host::test_support
