/*
 * Makes and removes share links for clips by talking to a clip server over HTTP. Both coroutines
 * first ask target() where to send and with which token, then build a path, make one request and
 * read the answer with a function that does no I/O. share_clip reports progress through the host's
 * link record: on its way first, then either failed or ready. remove_link leaves that record alone
 * and only logs a failure.
 */
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/upload/clip_link.hpp"

#include "brindlet_app_host/http/text.hpp"
#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace brindlet_app_host::upload {

namespace {

namespace asio = boost::asio;

// Takes the "error" text from an answer's body. A body that is no object, or whose "error" is
// missing or not a string, gives "server", so the caller has a word to show in any case.
std::string error_word(const nlohmann::json& body) {
  if (body.is_object()) {
    const auto it = body.find("error");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "server";
}

}  // namespace

std::string_view audience_word(Audience audience) {
  switch (audience) {
    case Audience::link:
      return "link";
    case Audience::friends:
      return "friends";
    case Audience::private_:
      return "private";
  }
  return "link";
}

// A clip server set on the host is used as it stands and ends the search. Otherwise the service
// address is checked before the token is asked for, so no sign-in is tried when there is no
// service to use it with.
asio::awaitable<std::expected<LinkTarget, std::string>> target(LinkHost& host) {
  if (auto server = host.clip_server()) co_return std::move(*server);
  auto service = host.service();
  if (!service) co_return std::unexpected(std::string("no_server"));
  auto token = co_await host.session_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return LinkTarget{std::move(*service), std::move(*token)};
}

std::string upload_path(Audience audience, const std::optional<std::string>& maker) {
  std::string path = fmt::format("/api/v2/clips?audience={}", audience_word(audience));
  // The maker is free text, so it is encoded to keep a character such as '&' from starting another
  // query parameter. The audience is one of three fixed words and needs no encoding.
  if (maker) path += "&maker=" + http::percent_encode(*maker);
  return path;
}

std::string removal_path(std::string_view link_id) {
  return "/api/v2/clips/" + http::percent_encode(link_id);
}

UploadOutcome read_upload_answer(const http::Answer& answer) {
  UploadOutcome outcome;
  nlohmann::json body;
  // The body is parsed before the status is looked at, so a 502 with an HTML page becomes
  // "no_server" with the parser's message, not an answer with a status.
  try {
    body = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception& e) {
    outcome.code = "no_server";
    outcome.text = fmt::format("answer: {}", e.what());
    return outcome;
  }
  if (answer.status == 200 || answer.status == 201) {
    outcome.ready = true;
    if (body.is_object()) {
      if (const auto url = body.find("url"); url != body.end() && url->is_string()) {
        outcome.url = url->get<std::string>();
      }
      if (const auto expiry = body.find("expires_at"); expiry != body.end()) {
        // Signed and unsigned are told apart because is_number_integer() is true for both. An
        // unsigned value above the int64 maximum is dropped rather than wrapped to a negative
        // time, and a fraction such as 1.5 is ignored.
        if (expiry->is_number_unsigned()) {
          const auto value = expiry->get<std::uint64_t>();
          if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            outcome.expires_at = static_cast<std::int64_t>(value);
          }
        } else if (expiry->is_number_integer()) {
          outcome.expires_at = expiry->get<std::int64_t>();
        }
      }
    }
    return outcome;
  }
  outcome.code = error_word(body);
  outcome.text = fmt::format("the server answered {}: {}", answer.status, outcome.code);
  return outcome;
}

std::optional<std::string> read_removal_answer(const http::Answer& answer) {
  // 404 counts as done, since a link the server does not know needs no removing.
  if (answer.status == 200 || answer.status == 204 || answer.status == 404) return std::nullopt;
  // Parsing without exceptions turns a bad body into a discarded value, which error_word reads as
  // "server".
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  return fmt::format("the server answered {}: {}", answer.status, error_word(body));
}

asio::awaitable<void> share_clip(std::string clip_id, ClipBytes mp4, Audience audience,
                                 std::optional<std::string> maker, std::shared_ptr<LinkHost> host) {
  // Recorded before the first co_await, so the link shows as on its way while the token and the
  // upload are still pending.
  host->record_link(clip_id, ClipLinkRecord::on_its_way_for(audience));
  UploadOutcome outcome;
  auto where = co_await target(*host);
  if (!where) {
    outcome.code = where.error();
    outcome.text = where.error();
  } else {
    // Static, because bytes may refer to it across the co_await below. A null mp4 is sent as an
    // empty body.
    static const std::vector<std::uint8_t> empty;
    const auto& bytes = mp4 ? *mp4 : empty;
    auto answer = co_await http::request(where->client, "POST", upload_path(audience, maker),
                                         where->token, "video/mp4", bytes);
    if (!answer) {
      outcome.code = "no_server";
      outcome.text = answer.error();
    } else {
      outcome = read_upload_answer(*answer);
    }
  }
  if (!outcome.ready) {
    log::warn("rewind", fmt::format("clip {}: link not made: {}", clip_id, outcome.text));
    // The record keeps the short code, while the longer text goes to the log only.
    host->record_link(clip_id, ClipLinkRecord::failed_with(audience, outcome.code));
    co_return;
  }
  host->record_link(clip_id,
                    ClipLinkRecord::ready_at(audience, outcome.url, outcome.expires_at));
}

asio::awaitable<void> remove_link(std::string link_id, std::string clip_id,
                                  std::shared_ptr<LinkHost> host) {
  std::optional<std::string> failure;
  auto where = co_await target(*host);
  if (!where) {
    failure = where.error();
  } else {
    auto answer = co_await http::request(where->client, "DELETE", removal_path(link_id),
                                         where->token, "video/mp4", {});
    failure = answer ? read_removal_answer(*answer) : std::optional<std::string>(answer.error());
  }
  if (failure) {
    log::warn("rewind", fmt::format("clip {}: the link was not removed: {}", clip_id, *failure));
  }
}

}  // namespace brindlet_app_host::upload
