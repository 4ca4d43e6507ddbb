// `Auth`: what entitles a client to join, the `auth` of its `Hello`; and `Role`,
// the words naming a joined client's role (the `role` of `Welcome`).
//
// On the wire an `Auth` is one JSON object whose key `kind` holds the kind's word
// (anywhere in the object, not necessarily first) and whose other keys are that
// kind's fields, all JSON strings:
//
//   cert          (no fields)
//   ticket        ticket
//   guest         guest_id, session
//   invite        token
//   shell         instance, nonce, proof
//   pass          token
//   link          token
//   visit         id, secret
//   visit_status  id, secret
//   account       (no fields)
//
// or a JSON array: the kind's word, then its field values in that order. The
// reader tests nothing of the fields' content; admission does. Several fields
// are secrets (tickets, tokens, proofs, visit secrets): no error text ever
// carries a field's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlet_msp/json_reader.hpp"

namespace brindlet_msp {

// The kinds in declaration order; the value is the index of the `Auth` variant.
enum class AuthKind : std::uint8_t {
  cert, ticket, guest, invite, shell, pass, link, visit, visit_status, account,
};

struct AuthCert {
  bool operator==(const AuthCert&) const = default;
};
struct AuthTicket {
  std::string ticket;
  bool operator==(const AuthTicket&) const = default;
};
struct AuthGuest {
  std::string guest_id;
  std::string session;
  bool operator==(const AuthGuest&) const = default;
};
struct AuthInvite {
  std::string token;
  bool operator==(const AuthInvite&) const = default;
};
// The shell's proof that it holds the host's launch secret: the host instance
// identifier, a 16-byte nonce and a 32-byte HMAC-SHA-256, both unpadded base64url.
struct AuthShell {
  std::string instance;
  std::string nonce;
  std::string proof;
  bool operator==(const AuthShell&) const = default;
};
struct AuthPass {
  std::string token;  // a pass the server signed, in its text form
  bool operator==(const AuthPass&) const = default;
};
struct AuthLink {
  std::string token;  // the token of a sharing link
  bool operator==(const AuthLink&) const = default;
};
struct AuthVisit {
  std::string id;
  std::string secret;
  bool operator==(const AuthVisit&) const = default;
};
// A client asking how its visit stands instead of joining.
struct AuthVisitStatus {
  std::string id;
  std::string secret;
  bool operator==(const AuthVisitStatus&) const = default;
};
struct AuthAccount {
  bool operator==(const AuthAccount&) const = default;
};

struct Auth {
  std::variant<AuthCert, AuthTicket, AuthGuest, AuthInvite, AuthShell, AuthPass, AuthLink,
               AuthVisit, AuthVisitStatus, AuthAccount>
      value;

  AuthKind kind() const { return static_cast<AuthKind>(value.index()); }

  // Reads one `Auth` from the reader positioned at the value of `auth`. Entries
  // met before `kind` are kept as raw JSON text until the kind is known.
  static JsonResult<Auth> deserialize(JsonReader& r);

  bool operator==(const Auth&) const = default;
};

// The word of a kind ("visit_status").
std::string_view auth_kind_word(AuthKind kind);

// A joined client's role.
enum class Role : std::uint8_t {
  owner = 0,   // "owner"
  player = 1,  // "player"
  viewer = 2,  // "viewer"
};

std::string_view role_word(Role role);

JsonResult<void> read_json(JsonReader& r, Auth& out);
// A role word, or an object whose only key is the word and whose value is null.
JsonResult<void> read_json(JsonReader& r, Role& out);

// `{"kind":<word>,<fields in order>}`.
void write_json(std::string& out, const Auth& v);
void write_json(std::string& out, Role v);

}  // namespace brindlet_msp
