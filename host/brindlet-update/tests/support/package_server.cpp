/*
 * Builds connection scripts that answer one package request, either correctly or wrong in a chosen
 * way. A script reads the request head, takes the offset from it, picks a head and a body by the
 * Serving value, then sends the body in pieces while adding to the shared Served counter. The body
 * is a view, so the bytes behind it must outlive the sending loop.
 */
#include "support/package_server.hpp"

#include "brindlet_update/manifest.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

namespace update_test {

// "Range: bytes=120-" gives 120, as the number ends at the dash. The marker starts with the line
// break, so it matches at the start of a header line, in this exact spelling.
std::uint64_t asked_offset(const std::string& request) {
  const std::string_view marker = "\r\nRange: bytes=";
  const auto at = request.find(marker);
  if (at == std::string::npos) return 0;
  return std::stoull(request.substr(at + marker.size()));
}

std::string sha256_hex(std::string_view bytes) {
  std::uint8_t out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return brindlet_update::hex_encode(out);
}

LoopbackServer::Script package_script(std::shared_ptr<const std::string> package, Serving serving,
                                      std::shared_ptr<Served> served, std::size_t close_after, std::size_t piece) {
  // Capturing by value makes the script share ownership of the package and the counter while it
  // runs on the server's thread.
  return [=](Peer& peer) {
    const std::string request = peer.read_request();
    if (request.empty()) return;
    const std::uint64_t offset = asked_offset(request);
    const std::string_view whole(*package);
    std::string head;
    std::string_view body = whole;
    std::string extra;
    const auto size = std::to_string(whole.size());
    switch (serving) {
      case Serving::ranges:
        if (offset > 0) {
          // With 300 bytes and offset 120 this sends "bytes 120-299/300" and a length of 180. The
          // clamp is needed because substr throws when it starts past the end.
          body = whole.substr(std::min<std::uint64_t>(offset, whole.size()));
          head = answer("206 Partial Content",
                        "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(whole.size() - 1) +
                            "/" + size + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                        "");
        } else {
          head = answer("200 OK", "Content-Length: " + size + "\r\n", "");
        }
        break;
      case Serving::whole: head = answer("200 OK", "Content-Length: " + size + "\r\n", ""); break;
      case Serving::wrong_range:
        // The head and the body agree with each other and are both one byte late: for offset 10 of
        // 300 the range is 11-299 and the length 289.
        body = whole.substr(std::min<std::uint64_t>(offset + 1, whole.size()));
        head = answer("206 Partial Content",
                      "Content-Range: bytes " + std::to_string(offset + 1) + "-" + std::to_string(whole.size() - 1) +
                          "/" + size + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                      "");
        break;
      case Serving::early_close:
        body = whole.substr(0, close_after);
        head = answer("200 OK", "", "");
        break;
      case Serving::extra_byte:
        // `extra` is declared outside the switch because `body` views it until the loop below has
        // finished.
        extra = std::string(whole) + "!";
        body = extra;
        head = answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", "");
        break;
    }
    peer.send(head);
    while (!body.empty()) {
      const auto n = std::min(piece, body.size());
      peer.send(body.substr(0, n));
      // Counts bytes handed to send, which does not report whether the client took them.
      served->body_bytes += n;
      body.remove_prefix(n);
    }
  };
}

}  // namespace update_test
