#pragma once
// Running FFmpeg from the tests and reading what its trace_headers filter prints,
// so that the parameter-set readers can be compared with FFmpeg's own reading.

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace brindlet_player_decode::testing {

/// The standard output of a shell command (empty when it cannot be started).
std::string run(const std::string& command);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

/// One syntax element as trace_headers prints it: "<bit> <name> <bits> = <value>".
struct Element {
  std::uint64_t position = 0;
  std::string name;
  std::int64_t value = 0;
  bool operator==(const Element&) const = default;
};

void PrintTo(const Element& e, std::ostream* os);

/// The elements of the first section titled `title` (for instance "Sequence
/// Parameter Set") that trace_headers prints for `file`, up to the first line
/// that is not an element with a value.
std::vector<Element> trace_section(const std::filesystem::path& file, const std::string& title);

/// Every element of every section that trace_headers prints for `file`.
std::vector<Element> trace_all(const std::filesystem::path& file);

/// The elements by name; the first of each name is kept.
std::map<std::string, std::int64_t> by_name(const std::vector<Element>& elements);

}  // namespace brindlet_player_decode::testing
