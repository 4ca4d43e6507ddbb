// Helpers for tests that run QUIC endpoints on loopback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/identity.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic::test_support {

/// A new self-signed P-256 identity named `name`.
Identity make_identity(const std::string& name = "test");

/// Runs `io` until `done()` holds or `limit` passes; returns `done()`.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

/// A client endpoint on a free loopback port of `address`.
std::shared_ptr<quic::Endpoint> client_endpoint(boost::asio::io_context& io, const char* address = "127.0.0.1");

}  // namespace brindlet_msp_quic::test_support
