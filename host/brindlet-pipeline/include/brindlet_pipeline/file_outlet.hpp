#pragma once
// A video outlet that writes a track's access units into an Annex B file, for
// diagnostics and for checking a pipeline's output with other tools.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "brindlet_pipeline/outlet.hpp"

namespace brindlet_pipeline {

/// Appends every unit it is given, as it is, to one file (an Annex B stream when the
/// units are). The file is created (truncated) on construction; a unit that cannot
/// be written fails the send with the system's text.
class AnnexBFileSender final : public VideoSender {
 public:
  /// Opens `path` for writing; null when it cannot be created.
  static std::unique_ptr<AnnexBFileSender> create(const std::filesystem::path& path);
  ~AnnexBFileSender() override;
  std::expected<void, OutletError> send(const RingItem& unit, std::uint32_t flags) override;

 private:
  explicit AnnexBFileSender(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace brindlet_pipeline
