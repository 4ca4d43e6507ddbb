/*
 * Asks the server how a link request stands and reduces the reply to one word. The coroutine
 * builds the path, awaits the GET, and hands status and body to a pure function that picks the
 * word. A failed exchange and an unexpected status both come back as ServerError.
 */
#include "brindlet_app_host/account/link_request.hpp"

#include "brindlet_app_host/http/client.hpp"
#include "brindlet_app_host/http/text.hpp"

namespace brindlet_app_host::signin {

std::string link_request_path(std::string_view id) {
  // Percent-encoding keeps "." as it is; a segment of dots alone would walk the path.
  const std::string segment = id == "." ? "%2E" : id == ".." ? "%2E%2E" : http::percent_encode(id);
  return "/api/v1/link-requests/" + segment;
}

// A 200 without a string under either key still counts as "waiting". A non-string "state" does not
// stop the search, so {"state": 3, "status": "done"} gives "done".
std::expected<std::string, ServerError> link_request_word(std::uint16_t status, const nlohmann::json& body) {
  if (status == 200) {
    if (body.is_object()) {
      for (const char* key : {"state", "status"}) {
        const auto at = body.find(key);
        if (at != body.end() && at->is_string()) return at->get<std::string>();
      }
    }
    return std::string("waiting");
  }
  if (status == 404 || status == 410) return std::string("expired");
  return std::unexpected(ServerError::from_answer(status, body));
}

boost::asio::awaitable<std::expected<std::string, ServerError>> link_request_state(const SignInContext& context,
                                                                                   std::string_view id) {
  auto answer = co_await http::post_json(context.client(), "GET", link_request_path(id), std::nullopt, std::nullopt);
  if (!answer) co_return std::unexpected(ServerError(ServerError::Unreached{answer.error()}));
  co_return link_request_word(answer->status, answer->body);
}

}  // namespace brindlet_app_host::signin
