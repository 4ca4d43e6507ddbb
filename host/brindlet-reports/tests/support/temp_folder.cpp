/*
 * Gives tests real folders on disk and helpers to write and read files in them. A TempFolder owns
 * a uniquely named directory from construction to destruction. process_reports_folder holds one in
 * a static for the whole process, because the setup it registers can be written only once.
 */
#include "support/temp_folder.hpp"

#include "brindlet_reports/folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brindlet_reports::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brindlet-reports-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::filesystem::path& process_reports_folder(std::string_view program) {
  // Declared before `reports` because that initialiser uses it; it is removed at process exit.
  static const TempFolder root;
  static const std::filesystem::path reports = [&] {
    const std::filesystem::path f = root.path() / "reports";
    std::filesystem::create_directories(f);
    install_setup(ReportsSetup{f, std::string(program)});
    return f;
  }();
  return reports;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace brindlet_reports::testing
