// The reader of the stored probe record on any file content: it never reads
// outside the text, and whatever it accepts is a record that writes back to a
// text it reads the same way.
#include <brindlet_player_decode/probe.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto record = read_cached(text);
  if (!record) return 0;
  if (record->key.size() != 64) std::abort();
  if (record->key.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  if (read_cached(write_cached(*record)) != record) std::abort();
  // What is advertised from it keeps each codec's gate.
  const DecoderCaps caps = DecoderCaps::from_results(record->hardware);
  for (const CodecFlags* f : {&caps.h264, &caps.hevc, &caps.av1})
    if (!f->yuv420 && (f->yuv444 || f->bit10 || f->yuv444_10 || f->hdr)) std::abort();
  return 0;
}
