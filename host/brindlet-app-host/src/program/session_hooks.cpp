#include "brindlet_app_host/program/session_hooks.hpp"

namespace brindlet_app_host {

namespace {

// Until viewer sessions are part of this host, every join is told the host is
// still starting, and a session that got through anyway is closed at once.
class StartingAcceptor final : public brindlet_msp_quic::Acceptor {
 public:
  brindlet_msp_quic::JoinOutcome admit(const brindlet_msp_quic::JoinRequest&) override {
    return brindlet_msp::Refuse{503, "starting", "the host is starting"};
  }
};

}  // namespace

SessionHooks make_session_hooks(SessionContext) {
  SessionHooks hooks;
  hooks.acceptor = std::make_shared<StartingAcceptor>();
  hooks.session_task = [](DoorSession session) -> boost::asio::awaitable<void> {
    session.handle.control.close(2);
    co_return;
  };
  return hooks;
}

}  // namespace brindlet_app_host
