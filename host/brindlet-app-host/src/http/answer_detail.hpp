#pragma once

#include "brindlet_app_host/http/client.hpp"

namespace brindlet_app_host::http {

/// An answer and whether its body carried its own end (a Content-Length or the
/// last chunk), so that a connection closed without TLS close_notify can be told
/// from a body cut short.
struct ReadAnswer {
  Answer answer;
  bool delimited = false;
};

std::expected<ReadAnswer, std::string> read_answer_detail(std::string_view received);

}  // namespace brindlet_app_host::http
