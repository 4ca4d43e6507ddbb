// Opens the Beast WebSocket client behind `Socket`.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "brindlet_link/link.hpp"
#include "brindlet_link/socket.hpp"
#include "url.hpp"

namespace brindlet_link::detail {

/// Resolves, connects (TCP with Nagle off; TLS for "wss" verified against the
/// system's roots and `options.extra_roots`, with the host name or address
/// checked), then upgrades with the bearer token and the subprotocol, which the
/// answer must select. The token must already be a valid header value. Errors
/// are the client's texts.
boost::asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> open_socket(const Url& url,
                                                                                       const std::string& token,
                                                                                       const ConnectOptions& options);

}  // namespace brindlet_link::detail
