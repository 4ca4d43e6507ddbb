#include "brindlet_shell/replace.hpp"

namespace brindlet_shell::replace {

namespace fs = std::filesystem;

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

ReplaceOutcome run(const ReplaceContext& /*context*/, const fs::path& /*root*/) { return AlreadyReplaced{}; }

}  // namespace brindlet_shell::replace
