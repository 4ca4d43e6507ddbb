// `Hello`: a client's join request, the first control message after the key
// exchange. It says who the client is (`ClientInfo`), what entitles it to join
// (`Auth`), what it can receive (`Caps`), the display it shows the picture on
// (`DisplayInfo`), the tracks it wants from the start (`Subscribe` list) and,
// when it has one, a proof that it holds its client certificate's key
// (`IdentityProof`).
//
// JSON fields in declaration order (the writer's key order and the positional
// form's element order): v, client, auth, caps, display (required), app (string
// or null), subscribe (array, null refused), identity (object or null). The
// reader judges no value: a `v` other than 2 or an auth that does not admit is
// read and refused later by the door.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/subscribe.hpp"

namespace brindlet_msp {

struct ClientInfo {
  std::string name;      // the client
  std::string app;       // the client program
  std::string version;   // the program's version text
  std::string platform;  // the operating system it runs on
  std::optional<std::string> kind;
  bool operator==(const ClientInfo&) const = default;
};

struct DisplayInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Any JSON number, kept as the nearest float; written in the shortest form
  // that reads back the same, always with a fraction or exponent ("60.0").
  float refresh_hz = 0;
  bool hdr = false;
  bool operator==(const DisplayInfo&) const = default;
};

// A signature over the key exchange's transcript by the client certificate's key.
// All three are plain text to the reader; the identity check decodes them.
struct IdentityProof {
  std::string cert;     // the certificate, hex
  std::string sig_alg;  // "rsa-pss-sha256", "ecdsa-p256-sha256" or "ed25519"
  std::string sig;      // the signature, hex
  bool operator==(const IdentityProof&) const = default;
};

struct Hello {
  // The protocol generation; this system's writers send 2.
  static constexpr std::uint8_t version = 2;

  std::uint8_t v = version;
  ClientInfo client;
  Auth auth;
  Caps caps;
  DisplayInfo display;
  std::optional<std::string> app;
  std::vector<Subscribe> subscribe;
  std::optional<IdentityProof> identity;

  // Reads one Hello from the whole text of one control message; nothing of a
  // partly read Hello survives an error.
  static JsonResult<Hello> deserialize(std::string_view text);

  // Compact JSON; writing cannot fail.
  std::string serialize() const;
  void serialize(std::string& out) const;

  bool operator==(const Hello&) const = default;
};

JsonResult<void> read_json(JsonReader& r, ClientInfo& out);
JsonResult<void> read_json(JsonReader& r, DisplayInfo& out);
JsonResult<void> read_json(JsonReader& r, IdentityProof& out);
JsonResult<void> read_json(JsonReader& r, Hello& out);

void write_json(std::string& out, const ClientInfo& v);
void write_json(std::string& out, const DisplayInfo& v);
void write_json(std::string& out, const IdentityProof& v);
void write_json(std::string& out, const Hello& v);

}  // namespace brindlet_msp
