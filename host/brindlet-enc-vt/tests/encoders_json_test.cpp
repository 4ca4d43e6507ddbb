// encoders.json: the compact file, its strict reader, the machine key and the
// "encoders" log event.
#include <brindlet_enc_vt/encoders.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace brindlet_enc_vt::encoders {
namespace {

using json = nlohmann::json;

// Covers the values that are easy to lose on the way through JSON: a failed timing, an empty
// alternates list, and a gpu and forced_missing that are not set.
EncoderReport sample() {
  EncoderReport r;
  r.codecs = {CodecEntry{4096, 2160, 1, VideoCodec::h264, false, false, false, false, true, Backend::libavcodec},
              CodecEntry{8192, 4320, 1, VideoCodec::hevc, true, false, false, false, true, Backend::libavcodec}};
  r.failures = {FailureEntry{Backend::libavcodec, VideoCodec::av1,
                             "unsupported encoder configuration: libavcodec encoder: av1"}};
  r.timings = {TimingEntry{1920, 1080, 4100, VideoCodec::hevc}, TimingEntry{1280, 720, kFailedTiming, VideoCodec::h264}};
  return r;
}

bool same(const EncoderReport& a, const EncoderReport& b) {
  auto timing_eq = [](const TimingEntry& x, const TimingEntry& y) {
    return x.width == y.width && x.height == y.height && x.p95_us == y.p95_us && x.codec == y.codec;
  };
  // The sizes are compared before std::equal runs, because its three-iterator form reads b for as
  // long as a lasts and would run past a shorter b.
  return a.codecs == b.codecs && a.alternates == b.alternates && a.failures == b.failures &&
         a.forced_missing == b.forced_missing && a.gpu == b.gpu && a.timings.size() == b.timings.size() &&
         std::equal(a.timings.begin(), a.timings.end(), b.timings.begin(), timing_eq);
}

TEST(EncodersFile, IsWrittenCompactWithItsThreeKeysInOrderAndReadsBack) {
  const std::string text = file_text(sample(), "K");
  EXPECT_TRUE(text.starts_with(R"({"format":1,"key":"K","probed":{"alternates":[],"codecs":[{"backend":"libavcodec","codec":"h264","h":2160,)"))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // nlohmann's plain dump adds no white space and its default object sorts the keys, so an
  // unchanged round trip proves both for the whole text.
  EXPECT_EQ(json::parse(text).dump(), text);  // no white space outside strings
  // The marker for a failed timing is the largest 64-bit value. It has to be written as an
  // integer, since a double would round it.
  EXPECT_NE(text.find(R"("p95_us":18446744073709551615)"), std::string::npos);
  EXPECT_NE(text.find(R"("forced_missing":null,"gpu":null)"), std::string::npos);
  auto back = read_text(text, "K");
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, sample()));
  // A file stored under another machine key is treated like no file at all.
  EXPECT_FALSE(read_text(text, "other machine"));
}

// Each case changes the stored object, then says whether the file still reads.
TEST(EncodersFile, TheReaderFollowsItsRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool reads;
  };
  // The rules differ by field. Codec names must match exactly, while backend names are trimmed and
  // compared without case. A missing gpu is fine but an incomplete one refuses the file, and a
  // width beyond 32 bits is cut in a codec entry yet refused in a timing. The first case changes
  // nothing and shows that the refusals come from the changes.
  const Case cases[] = {
      {"as written", [](json&) {}, true},
      {"format 2", [](json& f) { f["format"] = 2; }, false},
      {"format \"1\"", [](json& f) { f["format"] = "1"; }, false},
      {"format 1.0", [](json& f) { f["format"] = 1.0; }, false},
      {"no probed", [](json& f) { f.erase("probed"); }, false},
      {"key not text", [](json& f) { f["key"] = 5; }, false},
      {"codec \"H264\"", [](json& f) { f["probed"]["codecs"][0]["codec"] = "H264"; }, false},
      {"backend \" LibAVcodec \"", [](json& f) { f["probed"]["codecs"][0]["backend"] = " LibAVcodec "; }, true},
      {"backend unknown", [](json& f) { f["probed"]["codecs"][0]["backend"] = "vaapi"; }, false},
      {"no timings", [](json& f) { f["probed"].erase("timings"); }, false},
      {"no gpu", [](json& f) { f["probed"].erase("gpu"); }, true},
      {"gpu incomplete", [](json& f) { f["probed"]["gpu"] = json{{"name", "x"}}; }, false},
      {"forced_missing 5", [](json& f) { f["probed"]["forced_missing"] = 5; }, true},
      {"codec w 2^32+1", [](json& f) { f["probed"]["codecs"][0]["w"] = 4294967297ull; }, true},
      {"timing w 2^32+1", [](json& f) { f["probed"]["timings"][0]["w"] = 4294967297ull; }, false},
      {"layers negative", [](json& f) { f["probed"]["codecs"][0]["layers"] = -1; }, false},
      {"ten_bit 1", [](json& f) { f["probed"]["codecs"][0]["ten_bit"] = 1; }, false},
      {"failure without why", [](json& f) { f["probed"]["failures"][0].erase("why"); }, false},
      {"unknown keys", [](json& f) { f["extra"] = 1; f["probed"]["codecs"][0]["extra"] = true; }, true},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each case, so that one change can't carry over into the next.
    json file = json::parse(file_text(sample(), "K"));
    c.change(file);
    EXPECT_EQ(read_text(file.dump(), "K").has_value(), c.reads) << c.name;
  }
  json file = json::parse(file_text(sample(), "K"));
  // 4294967297 is 2^32 + 1 and keeps its low 32 bits, which are 1. The 257 layers are cut to their
  // low 8 bits, also 1.
  file["probed"]["codecs"][0]["w"] = 4294967297ull;
  file["probed"]["codecs"][0]["layers"] = 257;
  auto cut = read_text(file.dump(), "K");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->codecs[0].w, 1u);
  EXPECT_EQ(cut->codecs[0].layers, 1u);
  file = json::parse(file_text(sample(), "K"));
  file["probed"]["forced_missing"] = 5;
  // A value of the wrong type reads as not set and leaves the rest of the file usable.
  EXPECT_FALSE(read_text(file.dump(), "K")->forced_missing);
}

TEST(EncodersFile, TextThatIsNotOneCleanObjectIsIgnored) {
  const std::string good = file_text(sample(), "K");
  // nlohmann's parser by itself skips a leading byte order mark and lets the last of two equal
  // keys win, so refusing the last two texts takes more than a successful parse.
  const std::string cases[] = {
      "",
      "[]",
      "{",
      good + "x",
      "\xEF\xBB\xBF" + good,
      R"({"format":1,"format":1,"key":"K","probed":{"codecs":[],"alternates":[],"failures":[],"timings":[]}})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_text(text, "K")) << text;
  // The same text as the last refused one with a single "format", which pins that refusal on the
  // repeated key. It also reads without gpu and forced_missing.
  EXPECT_TRUE(read_text(R"({"format":1,"key":"K","probed":{"codecs":[],"alternates":[],"failures":[],"timings":[]}})", "K"));
}

TEST(EncodersFile, IsWrittenAtomicallyIntoTheDataFolderAndReadFromThere) {
  char tmpl[] = "/tmp/enc-json-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  brindlet_netctl::FileAtomicWriter writer(0644);
  ASSERT_TRUE(write_file(dir, "K", sample(), writer));
  std::ifstream in(dir / "encoders.json");
  // The extra parentheses round the first argument keep this from being parsed as a function
  // declaration. These iterators copy each byte, white space included, as the exact comparison
  // needs.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, file_text(sample(), "K"));
  EXPECT_TRUE(read_file(dir, "K"));
  // A folder that does not exist gives an empty result and not an exception.
  EXPECT_FALSE(read_file(dir / "missing", "K"));
  std::filesystem::remove_all(dir);
}

TEST(MachineKey, ListsTheMachineIdBytesThenTheFacts) {
  // The id is trimmed, and its 32 hex digits are read in pairs into 16 bytes printed in lower
  // case, so FE becomes fe. The facts lose the blanks at their ends but keep the line break
  // between them. A short id or a digit such as g gives no key.
  EXPECT_EQ(machine_key_from(" 0123456789abcdefFEDCBA9876543210\n", " arm\n8\n"),
            "vt-timing-v1:[01, 23, 45, 67, 89, ab, cd, ef, fe, dc, ba, 98, 76, 54, 32, 10]:arm\n8");
  EXPECT_FALSE(machine_key_from("0123", "x"));
  EXPECT_FALSE(machine_key_from("0123456789abcdef0123456789abcdeg", "x"));
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  auto key = machine_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("vt-timing-v1:["));
  EXPECT_EQ(std::count(key->begin(), key->end(), '\n'), 4);  // five facts
  // The stored file is accepted for an equal key alone, so a key that changed between calls would
  // make it useless.
  EXPECT_EQ(machine_key(), key);
}

TEST(EncodersEvent, NamesCodecsSafetyNetsFailuresAndTheGpuKey) {
  EncoderReport r = sample();
  r.alternates = {CodecEntry{1920, 1080, 1, VideoCodec::h264, false, false, false, false, true, Backend::software}};
  // The driver version packs four 16-bit numbers, highest first, which the event prints as
  // 31.15.17.10. The ids are padded to 4, 4, 8 and 2 hex digits, so 0xab becomes 00ab. The ull
  // suffix is needed because shifting an int by 48 is undefined.
  r.gpu = Gpu{"card", 0x1234, 0xab, 0x5678, 3, (31ull << 48) | (15ull << 32) | (17ull << 16) | 10};
  const json event = report_json(r);
  EXPECT_EQ(event["event"], "encoders");
  EXPECT_EQ(event["gpu"]["key"], "1234:00ab:00005678:03 drv 31.15.17.10");
  EXPECT_EQ(event["codecs"][1].dump(),
            R"({"backend":"libavcodec","codec":"hevc","intra_refresh":false,"max":"8192x4320","rfi":false,"ten_bit":true})");
  // The safety nets come from the alternates, each named as codec and backend.
  EXPECT_EQ(event["safety_nets"], json::array({"h264_software"}));
  EXPECT_EQ(event["failed"][0]["codec"], "av1");
  // The event is const, and nlohmann's const operator[] requires the key to exist, so
  // forced_missing has to be present as null even when it is not set.
  EXPECT_TRUE(event["forced_missing"].is_null());
}

}  // namespace
}  // namespace brindlet_enc_vt::encoders
