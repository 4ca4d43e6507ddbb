// A stand-in for the account service that the built `brindlet` signs in to, for
// tests that run the real host with passes: the account record and device key
// the host starts with, the arguments and environment that point it at the
// stand-in (TLS with a test certificate it is told to trust), and a fake of the
// service's model, on a thread of its own, that hands the host the `social`
// domain naming `key()` as "k1" and answers its presence. A pass `key()` signs
// then admits a Player to that host. The relay the host is given never
// answers: the social mirror runs beside a relay leg.
#pragma once

#include "account/signin_service.hpp"
#include "e2e/service_pass_key.hpp"

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/vault.hpp"

#include <brindlet_model/record.hpp>

#include "drive.hpp"
#include "fake_service.hpp"
#include "support/social_value.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brindlet_app_host::test_support {

/// The service's side of one model link that `model` accepts: the domains and
/// `social` (a snapshot of the `social` domain) once the host opens that
/// domain, `served` set then; the host's presence commands are answered; until
/// the link ends. `linked`, when given, names the link while it is up (a test
/// drops it to end the service). True when the domain was sent.
inline boost::asio::awaitable<bool> serve_social(link_test::FakeModelService& model,
                                                 const brindlet_model::ModelRecord& social, std::atomic<bool>& served,
                                                 link_test::Peer** linked = nullptr) {
  namespace bm = brindlet_model;
  auto peer = co_await model.accept();
  if (!peer || !co_await link_test::answer_join(*peer)) co_return false;
  if (linked != nullptr) *linked = peer.get();
  const bm::ModelRecord domains(bm::ModelRecord::Domains{5, {}});
  link_test::LinkReader reader;
  link_test::ServiceTrack state(3);
  link_test::ServiceTrack commands(4);
  std::size_t handled = 0;
  for (;;) {
    if (!served && !reader.tracks[3].empty()) {
      auto frames = state.frames(domains);
      co_await peer->send_all(std::move(frames));
      frames = state.frames(social);
      co_await peer->send_all(std::move(frames));
      served = true;
    }
    while (served && handled < reader.tracks[4].size()) {
      const auto& seen = reader.tracks[4][handled++];
      const auto* command = seen.record ? seen.record->get_if<bm::ModelRecord::Command>() : nullptr;
      if (command == nullptr || command->name != "presence.set") continue;
      const bm::ModelRecord ok(bm::ModelRecord::Answer{command->id, 3, bm::Value()});
      auto frames = commands.frames(ok);
      co_await peer->send_all(std::move(frames));
    }
    auto got = co_await peer->recv();
    if (got.kind != link_test::Received::Kind::Binary) break;
    reader.feed(got.bytes);
  }
  if (linked != nullptr) *linked = nullptr;
  co_return served.load();
}

class SignedInService {
 public:
  /// The host's data folder `data` gets the account record of computer "c-1"
  /// of account "acc-7"; the vault in `keys` its device key. The `social`
  /// domain names `friends` friends ("f0", "f1", …).
  SignedInService(const std::filesystem::path& data, std::filesystem::path keys, std::size_t friends = 0)
      : keys_(std::move(keys)),
        social_(brindlet_model::ModelRecord::Snapshot{
            "social", 3,
            brindlet_model::Shared<brindlet_model::Value>(brindlet_host::testing::social_value(
                friends, brindlet_admission::base64url_encode(key_.social().key)))}) {
    const auto env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "BRINDLET_KEYCHAIN") return keys_.string();
      return std::nullopt;
    };
    auto context = signin::SignInContext::make(service_.address(), service_.roots(), vault::Vault::open_default(env));
    if (!context || !signin::load_or_create_key(*context, "device-key")) throw std::runtime_error("no device key");
    std::filesystem::create_directories(data);
    if (!account::AccountFile{service_.address(), "acc-7", "c-1"}.write(data)) {
      throw std::runtime_error("no account record");
    }
    service_.on_other([](const signin_test::Request& r) -> signin_test::Reply {
      if (r.path == "/api/v1/devices/computer") return {200, {{"ok", true}}};
      return {404, nullptr};
    });
    service_.forward("/api/v2/model", model_.port());
    server_ = link_test::spawn(io_, serve());
    thread_ = std::thread([this] { io_.run(); });
  }
  /// Stop the host first: its link's end ends the fake's service of it.
  ~SignedInService() {
    io_.stop();
    thread_.join();
  }
  SignedInService(const SignedInService&) = delete;
  SignedInService& operator=(const SignedInService&) = delete;

  /// The host's arguments beyond its own: the service, its authority, the relay.
  std::vector<std::string> host_args() const {
    return {"--server", service_.address(), "--server-ca", service_.certificate_file().string(), "--relay",
            "127.0.0.1:9", "--slug", "k3", "--relay-token", relay_token(), "--relay-cert-sha256",
            std::string(64, 'a')};
  }
  /// The host's environment: where its vault is.
  std::map<std::string, std::string> host_env() const { return {{"BRINDLET_KEYCHAIN", keys_.string()}}; }

  const ServicePassKey& key() const { return key_; }
  /// The stand-in sign-in service, for what it saw.
  const signin_test::SigninService& stand_in() const { return service_; }
  /// Whether the host was sent the `social` domain (its gate holds the key soon after).
  bool served() const { return served_; }
  /// Secrets the host must never print: the tokens it was issued, its relay's.
  std::vector<std::string> secrets() const {
    auto all = service_.issued_tokens();
    all.push_back(relay_token());
    return all;
  }

 private:
  static std::string relay_token() { return "t-relay-7"; }

  boost::asio::awaitable<bool> serve() { return serve_social(model_, social_, served_); }

  std::filesystem::path keys_;
  ServicePassKey key_;
  signin_test::SigninService service_;
  boost::asio::io_context io_;
  link_test::FakeModelService model_{io_};
  const brindlet_model::ModelRecord social_;
  std::atomic<bool> served_{false};
  std::shared_ptr<link_test::Spawned<bool>> server_;
  std::thread thread_;
};

}  // namespace brindlet_app_host::test_support
