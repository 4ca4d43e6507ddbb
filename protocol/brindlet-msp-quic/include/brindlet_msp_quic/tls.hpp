// The host's TLS identity on disk: `identity/cert.pem` and `identity/key.pem` in
// the host data folder.
//
// The identity is made once (a self-signed ECDSA P-256 certificate with one DNS
// name, valid from 1975-01-01 to 4096-01-01) and reused on every later start, so
// its fingerprint, which clients pin, stays the same. A pair that cannot be used
// (unreadable, malformed, no certificate, no key, or a key that does not belong
// to the certificate) is renamed to `cert.pem.unreadable` / `key.pem.unreadable`
// and a new pair is made; the cause is logged at warning level on the target
// `brindlet_msp_quic::tls`.
//
// All functions block on file access; they run once at start on the host's
// runtime thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "brindlet_msp_quic/errors.hpp"
#include "brindlet_msp_quic/identity.hpp"

namespace brindlet_msp_quic::tls {

/// The one DNS name and the common name of certificates the host makes.
inline constexpr std::string_view host_dns_name = "brindlet";
inline constexpr std::string_view host_common_name = "brindlet host";

/// Loads the identity of `folder` (`<root>/host/identity`), making and storing
/// a new one when a file is missing or the pair cannot be used. The identity
/// returned is always the one read back from disk. The folder is created with
/// its missing parents; the folder itself gets mode 0700 since the key in it is
/// stored unencrypted. Errors: the generation case ("certificate generation:
/// ...") when a new identity cannot be made or written, or the read-back error.
std::expected<Identity, DoorError> load_identity(const std::filesystem::path& folder);

/// Reads one pair of PEM files: every "CERTIFICATE" block of `cert_path` in file
/// order (other blocks ignored) and the first "RSA PRIVATE KEY", "EC PRIVATE
/// KEY" or "PRIVATE KEY" block of `key_path`. Errors are the file case: the path
/// and "I/O error: ...", the PEM fault, "no certificate" or "no items found".
/// Does not check that the key belongs to the certificate.
std::expected<Identity, DoorError> read_identity(const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path);

/// Writes `bytes` to `path` through a hidden sibling ".<name>.tmp" made
/// exclusively (mode 0600 when `is_private`, else 0644), synced to storage with
/// its folder, then renamed over `path`. A temporary left by an interrupted
/// earlier write is removed first (a symbolic link there is removed, never
/// followed); the temporary of a failed write is removed too.
std::expected<void, std::error_code> write_pem_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes, bool is_private);

}  // namespace brindlet_msp_quic::tls
