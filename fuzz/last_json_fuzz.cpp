// The last update's record as the host reads it at the start of its run, over
// any text the file can hold: never a crash; the owner is told only of a record
// that read as `trying` this very version, and told exactly that record; a record
// that reads at all reads the same once written back as an object.
#include "brindlet_app_host/run/finished_update.hpp"
#include "brindlet_app_host/run/update_folder.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace brindlet_app_host;

namespace {

// The update folder with `last.json` holding the fuzzer's text.
class TextFiles final : public update::UpdateFiles {
 public:
  explicit TextFiles(std::string_view text) : text_(text) {}
  std::optional<update::Last> read_last(const std::filesystem::path&) override { return run::parse_last(text_); }
  std::optional<update::Last> take_last(const std::filesystem::path& folder) override {
    ++takes;
    return read_last(folder);
  }
  void remove_staged(const std::filesystem::path&) override { ++removals; }
  int takes = 0;
  int removals = 0;

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = run::parse_last(text);
  TextFiles files(text);
  int told = 0;
  std::optional<update::Last> seen;
  const bool finished = run::finish_update(files, "updates", update::version_text(), [&](const update::Last& last) {
    ++told;
    seen = last;
  });
  const bool due = parsed && parsed->outcome == update::Outcome::trying && parsed->to == update::version_text();
  if (finished != due || told != (due ? 1 : 0)) std::abort();
  if (due && !(seen == parsed)) std::abort();
  // Nothing is taken or removed unless the record was due.
  if (!due && (files.takes != 0 || files.removals != 0)) std::abort();
  if (parsed) {
    const nlohmann::json again{{"from", parsed->from},
                               {"to", parsed->to},
                               {"outcome", std::string(update::outcome_word(parsed->outcome))},
                               {"notes", parsed->notes}};
    if (!(run::parse_last(again.dump()) == parsed)) std::abort();
  }
  return 0;
}
