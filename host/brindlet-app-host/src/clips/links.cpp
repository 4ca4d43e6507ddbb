/*
 * Sets up the place where clip links are made, a configured clip server or the signed-in service,
 * and keeps each clip's link state in the model. make_clip_links builds the setup from the host
 * options, and address() and session_token() read from it. While a clip is uploaded, record_link
 * takes the model's mutex and passes each new state to write_link_record, which updates the clip's
 * entry and the separate map of addresses to copy. link_id_of works the other way round and
 * recovers a link's id from its address.
 */
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/clips/links.hpp"

#include "brindlet_app_host/account/service_tokens.hpp"

namespace brindlet_app_host::clips {

namespace bm = brindlet_model;
namespace asio = boost::asio;

std::shared_ptr<ClipLinks> make_clip_links(const HostOptions& options, std::shared_ptr<HostModelService> model) {
  LinkSetup setup;
  setup.model = std::move(model);
  if (options.clip_server) {
    http::Client client(options.clip_server->address);
    client.set_extra_roots(options.clip_server->roots);
    setup.clip_server = upload::LinkTarget{std::move(client), options.clip_server->token};
  }
  // The service needs both a sign-in context and a server address. The token source is set only
  // when an account is present as well; without it session_token() answers signed_out. The lambda
  // shares ownership of the tokens, so they live as long as the setup does.
  if (const auto& sign_in = options.sign_in; sign_in && sign_in->context && sign_in->server) {
    http::Client client(*sign_in->server);
    client.set_extra_roots(sign_in->roots);
    setup.service = std::move(client);
    if (options.account) {
      auto tokens = std::make_shared<signin::AccountTokens>(sign_in->context, true);
      setup.session_token = [tokens] { return tokens->open_session(std::string_view()); };
    }
  }
  // A null result means links can be made nowhere; ExecutorClips checks for it before it starts
  // any work.
  if (!setup.clip_server && !setup.service) return nullptr;
  return std::make_shared<ClipLinks>(std::move(setup));
}

std::optional<std::string> ClipLinks::address() const {
  if (setup_.clip_server) return setup_.clip_server->client.base();
  if (setup_.service) return setup_.service->base();
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> ClipLinks::session_token() {
  if (!setup_.session_token) co_return std::unexpected(std::string("signed_out"));
  co_return co_await setup_.session_token();
}

void ClipLinks::record_link(const std::string& clip_id, const upload::ClipLinkRecord& record) {
  if (!setup_.model) return;
  std::lock_guard lock(setup_.model->mutex());
  // The model is refreshed only when the record changed something, while the flush runs either
  // way, all under the one lock.
  if (write_link_record(setup_.model->host(), clip_id, record)) setup_.model->refresh_model();
  setup_.model->flush();
}

// Returns whether anything changed, so writing the same record twice gives false the second time.
// An unknown clip also gives false and is never created here.
bool write_link_record(bm::HostState& host, std::string_view clip_id, const upload::ClipLinkRecord& record) {
  bm::ClipEntry* clip = host.clips ? host.clips->find(clip_id) : nullptr;
  if (clip == nullptr) return false;
  bm::ClipLinkState state = clip->link.value_or(bm::ClipLinkState{});
  state.audience = static_cast<bm::Audience>(record.audience);
  state.percent = 0;
  state.code.clear();
  using State = upload::ClipLinkRecord::State;
  switch (record.state) {
    case State::on_its_way:
      state.stage = bm::ClipLinkStage::Uploading;
      break;
    case State::ready:
      state.stage = bm::ClipLinkStage::Ready;
      // The service gives no expiry as 0: the link then shows none.
      state.expires_at = record.expires_at.value_or(0) > 0 ? record.expires_at : std::nullopt;
      break;
    case State::failed:
      state.stage = bm::ClipLinkStage::Failed;
      state.code = record.code;
      break;
  }
  // The comparison has to come before the move on the next line, which empties state.
  bool changed = clip->link != state;
  clip->link = std::move(state);
  // Only a ready link has an address to copy; a link on its way again or failed
  // must not hand out the address of an earlier one.
  const auto held = host.clip_links.find(clip_id);
  if (record.state == State::ready && record.url && !record.url->empty()) {
    if (held == host.clip_links.end()) {
      host.clip_links.emplace(std::string(clip_id), *record.url);
      changed = true;
    } else if (held->second != *record.url) {
      held->second = *record.url;
      changed = true;
    }
  } else if (held != host.clip_links.end()) {
    host.clip_links.erase(held);
    changed = true;
  }
  return changed;
}

// Takes the last path segment and undoes its percent escapes: a path of /s/a%2Db/ loses its
// trailing slash, leaves a%2Db, and gives a-b. An address without a scheme or a path, or with a
// broken escape, gives nothing.
std::optional<std::string> link_id_of(std::string_view address) {
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path = rest.find('/');
  if (path == std::string_view::npos) return std::nullopt;
  rest = rest.substr(path);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // If stripping slashes left nothing, rfind gives npos, and adding 1 wraps to 0, so the segment
  // is simply empty and is refused below.
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  if (segment.empty()) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string id;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%') {
      // Two digits must follow the percent sign: in "ab%4" i is 2 and the size is 4, so it is
      // refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= segment.size()) return std::nullopt;
      const int high = hex(segment[i + 1]);
      const int low = hex(segment[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      id.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      id.push_back(segment[i]);
    }
  }
  return id;
}

}  // namespace brindlet_app_host::clips
