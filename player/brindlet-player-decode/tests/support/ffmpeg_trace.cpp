/*
 * Runs ffmpeg and ffprobe through a shell and turns what they print into values a test can
 * compare. Commands go through run, which collects standard output, and each_line cuts longer
 * output into lines. The trace functions parse those lines into elements, while framemd5s keeps
 * one hash per picture. Nothing is cached between calls, so each trace starts ffmpeg again.
 */
#include "support/ffmpeg_trace.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <unistd.h>

#include <openssl/evp.h>

namespace brindlet_player_decode::testing {
namespace {

// The filter logs to standard error, which run does not capture, so 2>&1 merges it in. Stream copy
// with a null output reads the headers without decoding or writing a file.
std::string trace_text(const std::filesystem::path& file) {
  return run("ffmpeg -hide_banner -nostdin -i '" + file.native() + "' -c copy -bsf:v trace_headers -f null - 2>&1");
}

// Calls `line` for every line of `text` until it returns false.
template <typename F>
void each_line(const std::string& text, F line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!line(text.substr(start, end - start))) return;
    // Stepping past the newline means "a\nb\n" gives two calls, with no empty third line.
    start = end + 1;
  }
}

// An element line: "[trace_headers @ 0x...] <bit> <name> <bits> = <value>".
bool element_of(const std::string& line, Element& out) {
  static const std::regex element(R"(^\[trace_headers @ [^\]]*\] (\d+) +(\S+) +[01]+ = (-?\d+)$)");
  std::smatch m;
  // A full match is required, so headings and other log text leave `out` untouched.
  // "[trace_headers @ 0x1] 24 level_idc 00101000 = 40" gives position 24, name level_idc and value
  // 40.
  if (!std::regex_match(line, m, element)) return false;
  out = Element{std::stoull(m[1]), m[2], std::stoll(m[3])};
  return true;
}

}  // namespace

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::vector<std::string> framemd5s(const std::filesystem::path& file, const std::string& pix_fmt) {
  const std::string text =
      run("ffmpeg -hide_banner -nostdin -v error -i '" + file.native() + "' -f framemd5 -pix_fmt " + pix_fmt + " -");
  std::vector<std::string> md5s;
  each_line(text, [&](const std::string& line) {
    // Lines starting with # are the header; in the others the hash is the last field, after the
    // last space.
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(' ') + 1));
    return true;
  });
  return md5s;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, hence the mutable buffer. Deleting the folder is left to
  // the caller.
  if (::mkdtemp(name.data()) == nullptr) return {};
  return name;
}

std::string probed_size(const std::filesystem::path& file) {
  return run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + file.native() +
             "'");
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void PrintTo(const Element& e, std::ostream* os) { *os << e.position << " " << e.name << " = " << e.value; }

std::vector<Element> trace_section(const std::filesystem::path& file, const std::string& title) {
  std::vector<Element> out;
  bool inside = false;
  // The bracket closes the log prefix, so the title must be the whole heading: "Parameter Set"
  // does not match "Sequence Parameter Set".
  const std::string heading = "] " + title;
  each_line(trace_text(file), [&](const std::string& line) {
    if (!inside) {
      inside = line.ends_with(heading);
      return true;
    }
    Element e;
    // Stopping here keeps a later section with the same title out of the result.
    if (!element_of(line, e)) return false;
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::vector<Element> trace_all(const std::filesystem::path& file) {
  std::vector<Element> out;
  each_line(trace_text(file), [&](const std::string& line) {
    if (Element e; element_of(line, e)) out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::map<std::string, std::int64_t> by_name(const std::vector<Element>& elements) {
  std::map<std::string, std::int64_t> map;
  for (const auto& e : elements) map.emplace(e.name, e.value);
  return map;
}

}  // namespace brindlet_player_decode::testing
