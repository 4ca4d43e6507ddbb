// Clip links at the service: uploading a clip's MP4 file so that the service
// keeps it as a link, and taking such a link down again. Both run as tasks on
// the host's runtime, one attempt each; log lines carry the target "rewind".
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::upload {

/// Who may watch a link.
enum class Audience : std::uint8_t {
  link = 0,     ///< anyone with the link
  friends = 1,
  private_ = 2,
};

/// The word the service knows an audience by: "link", "friends", "private".
std::string_view audience_word(Audience audience);

/// The state of a clip's link, as the clip-link table keeps it per clip id.
struct ClipLinkRecord {
  enum class State { on_its_way, ready, failed };
  State state = State::on_its_way;
  Audience audience = Audience::link;
  /// ready: the link's address (`url` of the service's answer).
  std::optional<std::string> url;
  /// ready: the link's expiry (`expires_at` of the answer; 0 when it gave none).
  std::optional<std::int64_t> expires_at;
  /// failed: the code shown to clients ("no_server", "signed_out", "server", …).
  std::string code;

  static ClipLinkRecord on_its_way_for(Audience audience) {
    ClipLinkRecord record;
    record.audience = audience;
    return record;
  }
  static ClipLinkRecord ready_at(Audience audience, std::string url, std::int64_t expires_at) {
    ClipLinkRecord record;
    record.state = State::ready;
    record.audience = audience;
    record.url = std::move(url);
    record.expires_at = expires_at;
    return record;
  }
  static ClipLinkRecord failed_with(Audience audience, std::string code) {
    ClipLinkRecord record;
    record.state = State::failed;
    record.audience = audience;
    record.code = std::move(code);
    return record;
  }

  bool operator==(const ClipLinkRecord&) const = default;
};

/// The service a link is made at, and the bearer token for it.
struct LinkTarget {
  http::Client client;
  std::string token;
};

/// What the link tasks need of the host program.
class LinkHost {
 public:
  virtual ~LinkHost() = default;

  /// The clip server given on the command line with its token, when any; it
  /// takes the service's place for clip links and needs no sign-in.
  virtual std::optional<LinkTarget> clip_server() const = 0;

  /// The client of the service this computer signs in to, when any.
  virtual std::optional<http::Client> service() const = 0;

  /// A session token for service calls (the sign-in's cached one or a fresh
  /// sign-in's), or the sign-in error's code ("signed_out", "rate_limited", …).
  /// Runs on the host's runtime.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> session_token() = 0;

  /// Writes a clip's link record into the clip-link table, replacing the clip's
  /// previous one, and flushes the model so that clients see it at once. Takes
  /// the model's lock for just that.
  virtual void record_link(const std::string& clip_id, const ClipLinkRecord& record) = 0;
};

/// The MP4 file of a clip, shared read-only.
using ClipBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Where links are made: the clip server when one is configured, else the
/// signed-in service. The error is a code: "no_server" without a service, or
/// the sign-in error's code.
boost::asio::awaitable<std::expected<LinkTarget, std::string>> target(LinkHost& host);

/// "/api/v2/clips?audience={word}", then "&maker=" and the maker
/// percent-encoded when there is one.
std::string upload_path(Audience audience, const std::optional<std::string>& maker);

/// "/api/v2/clips/" followed by the link id, percent-encoded (the id comes from
/// the service and must not change the path).
std::string removal_path(std::string_view link_id);

/// How an upload ended.
struct UploadOutcome {
  bool ready = false;
  std::string url;
  std::int64_t expires_at = 0;
  /// When not ready: the code recorded and the text logged.
  std::string code;
  std::string text;
};

/// Reads the service's answer to an upload: 200 or 201 is a ready link; a body
/// that is not JSON is "answer: {reader's error}" with the code "no_server";
/// another status is "the server answered {status}: {code}".
UploadOutcome read_upload_answer(const http::Answer& answer);

/// Reads the service's answer to a removal: none for 200, 204 or 404 (already
/// gone), else the failure's text.
std::optional<std::string> read_removal_answer(const http::Answer& answer);

/// Uploads a clip and records its link: on its way at once, then ready or
/// failed (a failure is also logged).
boost::asio::awaitable<void> share_clip(std::string clip_id, ClipBytes mp4, Audience audience,
                                        std::optional<std::string> maker,
                                        std::shared_ptr<LinkHost> host);

/// Takes a link down at the service; a failure is only logged, the clip-link
/// table is not touched.
boost::asio::awaitable<void> remove_link(std::string link_id, std::string clip_id,
                                         std::shared_ptr<LinkHost> host);

}  // namespace brindlet_app_host::upload
