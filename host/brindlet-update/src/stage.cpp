#include "brindlet_update/download.hpp"

#include "update_log.hpp"
#include "utf8.hpp"

namespace brindlet_update {

namespace {

// This build's model protocol version: a staged build whose oldest accepted
// model version is above it cannot serve this build's clients.
constexpr std::uint8_t model_version = 1;

}  // namespace

Staged staged_record(const Offer& offer, const std::filesystem::path& file) {
  return Staged{offer.version.text(),
                offer.notes,
                utf8::lossy(file.filename().native()),
                offer.package.sha256,
                offer.package.size,
                offer.speaks.model_oldest > model_version};
}

void stage(const std::filesystem::path& update_folder, const Offer& offer, const std::filesystem::path& file) {
  const Staged staged = staged_record(offer, file);
  if (auto written = write_atomically(update_folder / "staged.json", staged_text(staged)); !written) {
    update_log()->warn("staged.json: {}", written.error().message);
  }
  prune_packages(update_folder, file.filename().native());
  update_log()->info("{} is ready", staged.version);
}

}  // namespace brindlet_update
