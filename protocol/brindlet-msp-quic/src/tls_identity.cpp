/*
 * Loads the door's certificate and key from a folder, or makes a new self-signed pair when there
 * is none that can be used. Loading reads both PEM files, picks the blocks by label and checks
 * that the key belongs to the first certificate. A pair that fails is renamed aside, then the new
 * key and certificate are written and read back through the same reader. Failures come back as
 * DoorError values that name the file or the generation step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/tls.hpp"
#include "brindlet_netctl/budget_file.hpp"
#include "brindlet_reach/tls.hpp"
#include "certgen.hpp"
#include "brindlet_msp_quic/pem.hpp"

namespace brindlet_msp_quic {

// Hashes only the first certificate of the chain, the one the key is checked against; an empty
// chain gives an empty string.
std::string Identity::fingerprint() const {
  if (chain.empty()) return {};
  return brindlet_reach::tls::sha256_hex(chain.front());
}

namespace tls {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called before another library call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<std::string, DoorError> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(DoorError::file(path.string(), "I/O error: " + last_error().message()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(DoorError::file(path.string(), "I/O error: " + last_error().message()));
  }
  return text;
}

// The folder and its missing parents; the folder itself is private.
std::expected<void, std::error_code> make_folder(const fs::path& folder) {
  std::error_code ec;
  // A bare relative name has no parent, and an empty path must not reach create_directories.
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(last_error());
    // An existing folder may have wider rights than mkdir would have given it, so they are
    // narrowed here.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(last_error());
  }
  return {};
}

// Needs a chain with at least one certificate, which read_identity has made sure of. A failed
// comparison is reported against the certificate file, a plain mismatch against the key file.
std::expected<Identity, DoorError> check_pair(Identity identity, const fs::path& cert_path,
                                              const fs::path& key_path) {
  auto matches = certgen::key_matches(identity.chain.front(), identity.key);
  if (!matches) {
    return std::unexpected(DoorError::file(cert_path.string(), matches.error()));
  }
  if (!*matches) {
    return std::unexpected(DoorError::file(key_path.string(), "the key does not belong to the certificate"));
  }
  return identity;
}

}  // namespace

std::expected<Identity, DoorError> read_identity(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = read_text(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto cert_blocks = pem::read_blocks(*cert_text);
  if (!cert_blocks) return std::unexpected(DoorError::file(cert_path.string(), cert_blocks.error()));
  Identity identity;
  // Blocks with other labels are skipped and the file's order is kept, so the host's own
  // certificate has to come first.
  for (auto& block : *cert_blocks) {
    if (block.label == "CERTIFICATE") identity.chain.push_back(std::move(block.der));
  }
  if (identity.chain.empty()) return std::unexpected(DoorError::file(cert_path.string(), "no certificate"));

  auto key_text = read_text(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_blocks = pem::read_blocks(*key_text);
  if (!key_blocks) return std::unexpected(DoorError::file(key_path.string(), key_blocks.error()));
  for (auto& block : *key_blocks) {
    // The label tells which encoding the DER bytes have. The first block with a known key label
    // wins; others, such as EC PARAMETERS ahead of an EC key, are passed over.
    if (block.label == "RSA PRIVATE KEY") {
      identity.key = {std::move(block.der), KeyEncoding::Pkcs1};
    } else if (block.label == "EC PRIVATE KEY") {
      identity.key = {std::move(block.der), KeyEncoding::Sec1};
    } else if (block.label == "PRIVATE KEY") {
      identity.key = {std::move(block.der), KeyEncoding::Pkcs8};
    } else {
      continue;
    }
    return identity;
  }
  return std::unexpected(DoorError::file(key_path.string(), "no items found"));
}

std::expected<void, std::error_code> write_pem_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                    bool is_private) {
  const std::string name = path.has_filename() ? path.filename().string() : std::string("file");
  const fs::path folder = path.has_filename() ? path.parent_path() : path;
  brindlet_netctl::FileAtomicWriter writer(is_private ? 0600 : 0644);
  // The temporary file sits beside its target, .key.pem.tmp for key.pem, because a rename replaces
  // a file in one step only within one file system.
  auto written = writer.write(folder / ("." + name + ".tmp"), path,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return std::unexpected(std::error_code(written.error().error, std::system_category()));
  return {};
}

std::expected<Identity, DoorError> load_identity(const fs::path& folder) {
  const fs::path cert_path = folder / "cert.pem";
  const fs::path key_path = folder / "key.pem";

  struct stat st {};
  // Both files must be there. If one is missing, a whole new pair is made and the one left over is
  // overwritten.
  if (::stat(cert_path.c_str(), &st) == 0 && ::stat(key_path.c_str(), &st) == 0) {
    auto read = read_identity(cert_path, key_path);
    if (read) read = check_pair(std::move(*read), cert_path, key_path);
    if (read) return read;
    log::to(log::tls_target)->warn("{}: the identity is put aside and a new one made", read.error().text());
    std::error_code ignored;
    // A failed rename is ignored, since the new pair is written to the original names in either
    // case.
    fs::rename(cert_path, folder / "cert.pem.unreadable", ignored);
    fs::rename(key_path, folder / "key.pem.unreadable", ignored);
  }

  auto made = certgen::make_self_signed({std::string(host_dns_name), std::string(host_common_name),
                                         /*1975-01-01*/ 157'766'400, /*4096-01-01*/ 67'090'118'400});
  if (!made) return std::unexpected(DoorError::generation(made.error()));
  if (auto ok = make_folder(folder); !ok) return std::unexpected(DoorError::generation(ok.error().message()));

  const std::string key_pem = pem::write_block("PRIVATE KEY", made->key_pkcs8);
  const std::string cert_pem = pem::write_block("CERTIFICATE", made->cert_der);
  auto as_bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The key goes first. If the certificate then cannot be written, the next load finds either no
  // certificate or an old one that check_pair rejects, and makes a new pair.
  if (auto ok = write_pem_file(key_path, as_bytes(key_pem), true); !ok) {
    return std::unexpected(DoorError::generation(ok.error().message()));
  }
  if (auto ok = write_pem_file(cert_path, as_bytes(cert_pem), false); !ok) {
    return std::unexpected(DoorError::generation(ok.error().message()));
  }
  return read_identity(cert_path, key_path);
}

}  // namespace tls
}  // namespace brindlet_msp_quic
