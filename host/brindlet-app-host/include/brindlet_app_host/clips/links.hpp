// Clip links as the running host makes them: where they are made (a clip server
// given on the command line with its token from the environment, else the
// service this computer signs in to) and where their states go (the host
// model's clip-link table, shown at `clips.mine.<id>.link`).
//
// The token is a secret: it is held here and in the requests' Authorization
// header only, never logged, never put in the model.
#pragma once

#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/upload/clip_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::clips {

/// What the host's clip links need of the program.
struct LinkSetup {
  /// The clip server and its token, when one was given.
  std::optional<upload::LinkTarget> clip_server;
  /// The service this computer signs in to, when it has one.
  std::optional<http::Client> service;
  /// A session token for the service, or the sign-in error's code; absent: the
  /// computer is not signed in ("signed_out").
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> session_token;
  /// Where the link states go.
  std::shared_ptr<HostModelService> model;
};

/// The program's side of the link tasks over a `LinkSetup`.
class ClipLinks final : public upload::LinkHost {
 public:
  explicit ClipLinks(LinkSetup setup) : setup_(std::move(setup)) {}

  /// The address clip links are made at: the clip server's, else the
  /// service's; none when there is neither.
  std::optional<std::string> address() const;

  std::optional<upload::LinkTarget> clip_server() const override { return setup_.clip_server; }
  std::optional<http::Client> service() const override { return setup_.service; }
  boost::asio::awaitable<std::expected<std::string, std::string>> session_token() override;
  /// The clip's link state in the host model (its views kept); a ready link's
  /// address goes into the clip links for `clip.copy_link`, any other state
  /// takes it out. Nothing for a clip the list no longer has.
  void record_link(const std::string& clip_id, const upload::ClipLinkRecord& record) override;

 private:
  LinkSetup setup_;
};

/// The host's clip links from its options: the clip server (`--clip-server`
/// with the token the environment gave), and the service of the sign-in, whose
/// session tokens need the account record; none when there is neither.
std::shared_ptr<ClipLinks> make_clip_links(const HostOptions& options, std::shared_ptr<HostModelService> model);

/// Writes `record` into the host state's clip list and clip links; answers
/// whether anything changed. Called with the model's lock held.
bool write_link_record(brindlet_model::HostState& host, std::string_view clip_id,
                       const upload::ClipLinkRecord& record);

/// The link's id at the service, from the link's address: its last path segment,
/// percent-decoded; none when the address has no such segment.
std::optional<std::string> link_id_of(std::string_view address);

}  // namespace brindlet_app_host::clips
