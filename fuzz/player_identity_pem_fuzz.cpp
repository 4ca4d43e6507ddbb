// The PEM reader the Player's identity is loaded through, over any text: a
// block read back is written and read again unchanged, and loading a folder
// whose two files hold the input (split at its first NUL byte) either gives
// a certificate and a key or an "unreadable" fault naming one of them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "brindlet_msp_quic/pem.hpp"
#include "brindlet_player/identity.hpp"
#include "scratch_folder.hpp"

namespace pem = brindlet_msp_quic::pem;

namespace {

const std::filesystem::path& folder() {
  static FuzzScratchFolder scratch("brindlet-fuzz-identity-");
  return scratch.path();
}

void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto blocks = pem::read_blocks(text)) {
    for (const auto& block : *blocks) {
      auto again = pem::read_blocks(pem::write_block(block.label, block.der));
      if (!again || again->size() != 1 || (*again)[0].label != block.label || (*again)[0].der != block.der) {
        std::abort();
      }
    }
  }

  const std::size_t nul = text.find('\0');
  put(folder() / "client.pem", text.substr(0, nul));
  put(folder() / "client.key", nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
  auto identity = brindlet_player::ClientIdentity::load(folder());
  if (identity) {
    if (identity->cert_path != folder() / "client.pem") std::abort();
  } else if (!std::holds_alternative<brindlet_player::ClientIdentityError::Unreadable>(identity.error().kind)) {
    std::abort();
  }
  return 0;
}
