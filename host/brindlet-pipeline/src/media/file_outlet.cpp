// Writing a video track's units into a file.
#include "brindlet_pipeline/file_outlet.hpp"

#include <cerrno>
#include <cstring>

#include "brindlet_pipeline/ring.hpp"

namespace brindlet_pipeline {

// An existing file is emptied. Failure to open gives null, so a constructed sender has an open
// file for its destructor to close.
std::unique_ptr<AnnexBFileSender> AnnexBFileSender::create(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return nullptr;
  return std::unique_ptr<AnnexBFileSender>(new AnnexBFileSender(f));
}

AnnexBFileSender::~AnnexBFileSender() { std::fclose(file_); }

// An empty unit counts as sent. Flushing after each unit makes a write error surface with the unit
// being sent.
std::expected<void, OutletError> AnnexBFileSender::send(const RingItem& unit, std::uint32_t) {
  if (!unit.unit) return {};
  const auto& bytes = unit.unit.get();
  const std::size_t n = std::min<std::size_t>(unit.length, bytes.size());
  if (std::fwrite(bytes.data(), 1, n, file_) != n || std::fflush(file_) != 0) {
    return std::unexpected(OutletError::other(std::string("write: ") + std::strerror(errno)));
  }
  return {};
}

}  // namespace brindlet_pipeline
