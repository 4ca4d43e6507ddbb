/*
 * Converts the Hello message and its nested records between JSON text and structs. Reading goes
 * from deserialize through read_message to the read_json overloads, where a shape names the fields
 * and a callback reads the value for one field index straight into its member. Writing goes from
 * serialize to the write_json overloads, which emit fields in a fixed order. The name arrays,
 * switch cases and writers must agree, since nothing here checks them against each other.
 */
#include "brindlet_msp/hello.hpp"

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// The position in this array is the index that the reader's switch receives, so reordering names
// without the cases would put values in the wrong members.
constexpr std::string_view client_fields[] = {"name", "app", "version", "platform", "kind"};
// Counting from the lowest bit, bit 4 is clear for kind, the one field written through
// optional_field.
constexpr RecordShape client_shape{"ClientInfo", client_fields, 0b01111};

constexpr std::string_view display_fields[] = {"width", "height", "refresh_hz", "hdr"};
// Bit 3, for hdr, is clear, yet the writer emits hdr every time.
constexpr RecordShape display_shape{"DisplayInfo", display_fields, 0b0111};

constexpr std::string_view identity_fields[] = {"cert", "sig_alg", "sig"};
constexpr RecordShape identity_shape{"IdentityProof", identity_fields, 0b111};

constexpr std::string_view hello_fields[] = {"v",       "client", "auth",      "caps",
                                             "display", "app",    "subscribe", "identity"};
// The five low bits cover v to display; app, subscribe and identity have theirs clear.
constexpr RecordShape hello_shape{"Hello", hello_fields, 0b00011111};

}  // namespace

JsonResult<void> read_json(JsonReader& r, ClientInfo& out) {
  return read_record(r, client_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.name);
      case 1: return read_json(r, out.app);
      case 2: return read_json(r, out.version);
      case 3: return read_json(r, out.platform);
      // The last field is read by default, so a name added to the array without its own case would
      // land in this member.
      default: return read_json(r, out.kind);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, DisplayInfo& out) {
  return read_record(r, display_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.width);
      case 1: return read_json(r, out.height);
      case 2: return read_json(r, out.refresh_hz);
      default: return read_json(r, out.hdr);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, IdentityProof& out) {
  return read_record(r, identity_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.cert);
      case 1: return read_json(r, out.sig_alg);
      default: return read_json(r, out.sig);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, Hello& out) {
  return read_record(r, hello_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.v);
      case 1: return read_json(r, out.client);
      case 2: return read_json(r, out.auth);
      case 3: return read_json(r, out.caps);
      case 4: return read_json(r, out.display);
      case 5: return read_json(r, out.app);
      case 6: return read_json(r, out.subscribe);  // null refused: a list is never nullable
      default: return read_json(r, out.identity);
    }
  });
}

JsonResult<Hello> Hello::deserialize(std::string_view text) { return read_message<Hello>(text); }

void Hello::serialize(std::string& out) const { write_json(out, *this); }

// The 512 bytes reserved are a starting capacity that spares early reallocations, not a limit; a
// longer message still grows the string.
std::string Hello::serialize() const {
  std::string out;
  out.reserve(512);
  write_json(out, *this);
  return out;
}

void write_json(std::string& out, const ClientInfo& v) {
  ObjectWriter o(out);
  o.field("name", v.name);
  o.field("app", v.app);
  o.field("version", v.version);
  o.field("platform", v.platform);
  o.optional_field("kind", v.kind);
  o.close();
}

void write_json(std::string& out, const DisplayInfo& v) {
  ObjectWriter o(out);
  o.field("width", v.width);
  o.field("height", v.height);
  o.field("refresh_hz", v.refresh_hz);
  o.field("hdr", v.hdr);
  o.close();
}

void write_json(std::string& out, const IdentityProof& v) {
  ObjectWriter o(out);
  o.field("cert", v.cert);
  o.field("sig_alg", v.sig_alg);
  o.field("sig", v.sig);
  o.close();
}

void write_json(std::string& out, const Hello& v) {
  ObjectWriter o(out);
  o.field("v", v.v);
  o.field("client", v.client);
  o.field("auth", v.auth);
  o.field("caps", v.caps);
  o.field("display", v.display);
  o.optional_field("app", v.app);
  // Written even when the list is empty, unlike app and identity, which go through optional_field.
  o.field("subscribe", v.subscribe);
  o.optional_field("identity", v.identity);
  o.close();
}

}  // namespace brindlet_msp
