// The codec of an Annex B file from its name.
#include <brindlet_enc_vt/annexb.hpp>

#include <fmt/format.h>

namespace brindlet_enc_vt {

// Maps between codecs and names: one function gives a codec's short text, the other picks the
// codec from a path's extension without opening the file, or returns an error text naming the
// path.
std::string_view codec_name(Codec codec) { return codec == Codec::hevc ? "hevc" : "h264"; }

std::expected<Codec, std::string> codec_of_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto fail = [&] {
    return std::unexpected(fmt::format("{}: extension must be .h264 or .h265/.hevc", text));
  };
  // The last component, trailing separators ignored.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  // When end is above 0, the character at end - 1 is not a slash, so this finds the separator
  // before the last component: "rec/clip.h264/" yields "clip.h264".
  const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t begin = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  const std::string_view component(text.data() + begin, end - begin);
  if (component.empty() || component == "..") return fail();
  const std::size_t dot = component.rfind('.');
  // A leading dot is no extension, so a file named just ".h264" is refused.
  if (dot == std::string_view::npos || dot == 0) return fail();

  std::string ext(component.substr(dot + 1));
  for (char& c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail();  // not an ASCII name
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "264" || ext == "avc" || ext == "h264") return Codec::h264;
  if (ext == "265" || ext == "h265" || ext == "hevc") return Codec::hevc;
  return fail();
}

}  // namespace brindlet_enc_vt
