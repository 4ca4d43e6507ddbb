// A browser's session as a `Binding` transport: the WebTransport door's own
// `binding::Link` over its HTTP/3 session, so that the join handshake and the
// session run on browsers exactly as on native clients.
#pragma once

#include <cstdint>
#include <memory>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/wt_connection.hpp"

namespace brindlet_msp_quic::wt {

/// The link of the WebTransport session on `wt` whose control stream is
/// `control_stream`. It closes like a QUIC link (the connection, with an
/// application code and reason) and counts as closed once the connection
/// closed or the browser ended the session. Streams it opens carry the
/// session's stream prefix; datagrams go out as given (the prefix is the
/// caller's, see `DatagramPrefix`) and come in with it taken off.
std::shared_ptr<binding::Link> webtransport_link(std::shared_ptr<WtConnection> wt, std::int64_t control_stream);

/// The binding of a browser session: its link, the control channel that
/// `reader` reads, the session's `DatagramPrefix` and, as the largest datagram
/// payload, the connection's current largest datagram minus the prefix (0 when
/// the browser takes no datagrams).
std::shared_ptr<Binding> make_binding(std::shared_ptr<WtConnection> wt, std::int64_t control_stream,
                                      const ControlReader& reader);

}  // namespace brindlet_msp_quic::wt
