// The crash text from made-up module tables and frames, the name mapping, the
// frame walk's stops and the panic's location.
#include "brindlet_reports/crash.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace brindlet_reports::crash {
namespace {

// Builds a table entry by hand. The name goes through map_name, so it is stored mapped and cut
// like a real one, and its length is what map_name returns. `high` is exclusive, and `bias` is
// what gets subtracted from an address to give the offset in the text.
ModuleEntry module(std::string_view name, std::uint64_t low, std::uint64_t high, std::uint64_t bias,
                   std::vector<std::uint8_t> id = {}) {
  ModuleEntry m;
  m.name_length = static_cast<std::uint8_t>(map_name(name, m.name));
  m.low = low;
  m.high = high;
  m.bias = bias;
  m.id_length = static_cast<std::uint8_t>(id.size());
  // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
  if (!id.empty()) std::memcpy(m.id, id.data(), id.size());
  return m;
}

std::string compose_text(std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table) {
  auto text = std::make_unique<CrashText>();
  compose(*text, "host", 1000, 11, frames, table);
  // The view is copied into a string because `text` is destroyed on return.
  return std::string(text->view());
}

constexpr std::string_view kCrashTextHead = "brindlet-crash 1\np host 0.3.8 release\nt 1000\nr signal_11\n";

TEST(CrashText, ModulesAndFramesInOrderOfFirstUse) {
  const ModuleEntry table[] = {module("libfoo.so", 0x1000, 0x2000, 0x1000, {0x01, 0xab}),
                               module("brindlet", 0x5000, 0x9000, 0)};
  // An offset 0, an offset 4096, and an address in no module (left out).
  const std::uint64_t frames[] = {0x5000, 0x1000, 0x9000, 0x2000 - 1, 0x1000 + 4096 - 1};
  // Modules are numbered by the first frame that needs them, not by their place in the table:
  // 0x5000 comes first, so brindlet is 0. An offset is the address minus the bias in hex, so
  // 0x1fff - 0x1000 gives fff. 0x9000 equals brindlet's exclusive end and is dropped. A module
  // without an id keeps the space after its name.
  EXPECT_EQ(compose_text(frames, table), std::string(kCrashTextHead) +
                                             "m brindlet \n"
                                             "m libfoo.so 01ab\n"
                                             "f 0 5000\n"
                                             "f 1 0\n"
                                             "f 1 fff\n"
                                             "f 1 fff\n");
  const std::uint64_t offset_4096[] = {0x2000};
  // The range reaches 0x3000 so that 0x2000 lies inside it; 0x2000 - 0x1000 is then written as
  // 1000.
  const ModuleEntry wide[] = {module("a", 0x1000, 0x3000, 0x1000)};
  EXPECT_EQ(compose_text(offset_4096, wide), std::string(kCrashTextHead) + "m a \nf 0 1000\n");
}

TEST(CrashText, ThirtyThreeModulesStopTheFramesAtTheThirtyThird) {
  std::vector<ModuleEntry> table;
  std::vector<std::uint64_t> frames;
  for (int i = 0; i < 33; ++i) {
    // Entry i covers one 0x1000 range with its bias at the start, and its frame lies 8 bytes in,
    // so each of the 33 frames needs a module of its own.
    table.push_back(module("m" + std::to_string(i), 0x1000 * (i + 1), 0x1000 * (i + 2), 0x1000 * (i + 1)));
    frames.push_back(0x1000 * (i + 1) + 8);
  }
  frames.push_back(0x1000 + 16);  // needs the first module again, but comes after the 33rd
  const std::string text = compose_text(frames, table);
  std::size_t m = 0, f = 0;
  // Looks at the two characters after each newline. After the last newline, at + 1 equals the
  // size, which compare() still accepts as a position.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
    if (text.compare(at + 1, 2, "m ") == 0) ++m;
    if (text.compare(at + 1, 2, "f ") == 0) ++f;
  }
  EXPECT_EQ(m, 32u);
  // The last frame lies in m0, which is already listed, yet it is not written: the 33rd module
  // ends the list of frames instead of being skipped. Skipping would give 33 here.
  EXPECT_EQ(f, 32u);
  EXPECT_EQ(text.find("m m32 "), std::string::npos);
}

TEST(CrashText, NamesAreMappedAndCutAtSixtyFourBytes) {
  char out[kNameBytes];
  const std::string seventy(70, 'x');
  EXPECT_EQ(map_name(seventy, out), 64u);
  EXPECT_EQ(std::string_view(out, 64), std::string(64, 'x'));
  // The mapping goes byte by byte. The space and the comma become underscores, `+`, `-` and `.`
  // stay, and the two UTF-8 bytes of the last letter give two underscores.
  const std::size_t n = map_name("a b,c+d-e.f\xc3\xa9", out);
  EXPECT_EQ(std::string_view(out, n), "a_b_c+d-e.f__");
}

TEST(CrashText, TheTextIsCutAtExactly6144Bytes) {
  auto text = std::make_unique<CrashText>();
  const std::string chunk(1000, 'a');
  // Seven chunks make 7000 bytes, so the seventh is cut after 144 of its bytes. The numbers pushed
  // afterwards must add nothing, which is why the last byte is still an 'a'.
  for (int i = 0; i < 7; ++i) text->push(chunk);
  text->push_decimal(12345);
  text->push_hex(0xabc);
  EXPECT_EQ(text->view().size(), kTextCapacity);
  EXPECT_EQ(text->view().back(), 'a');
  auto near_end = std::make_unique<CrashText>();
  // Two bytes are left, so a number is cut in the middle and keeps its leading digits: 1a2b
  // becomes 1a.
  near_end->push(std::string(kTextCapacity - 2, 'a'));
  near_end->push_hex(0x1a2b);
  EXPECT_EQ(near_end->view().substr(kTextCapacity - 2), "1a");
}

TEST(CrashText, NumbersHaveNoLeadingZeros) {
  auto text = std::make_unique<CrashText>();
  text->push_decimal(0);
  text->push(" ");
  text->push_hex(0);
  text->push(" ");
  text->push_hex(4096);
  text->push(" ");
  // The largest 64-bit value needs the most digits: 20 in decimal and 16 in hex. Zero still gives
  // one digit.
  text->push_decimal(18446744073709551615ULL);
  text->push(" ");
  text->push_hex(18446744073709551615ULL);
  EXPECT_EQ(text->view(), "0 0 1000 18446744073709551615 ffffffffffffffff");
}

TEST(FrameWalk, StopsAtMisalignedOutOfBoundsOrShrinkingRecords) {
  // Frame records laid out in an array that stands for a stack.
  alignas(16) std::uint64_t stack[16] = {};
  // A record is two words: the address of the next record, then the return address. at(16) is one
  // past the array and serves as the top of the stack.
  const auto at = [&](int i) { return reinterpret_cast<std::uint64_t>(&stack[i]); };
  stack[0] = at(4);
  stack[1] = 0x1111;
  stack[4] = at(8);
  stack[5] = 0x2222 | (0xffffULL << 48);  // masked to 47 bits
  stack[8] = at(2);                      // does not grow: the walk ends after this record
  stack[9] = 0x3333;
  std::uint64_t out[8];
  const std::uint64_t low = at(0), high = at(16);
  // The walk goes from word 0 to 4 to 8. Word 8 points back to 2, so its own return address is
  // kept and the walk ends with three.
  ASSERT_EQ(walk_from(at(0), low, high, out, 8), 3u);
  EXPECT_EQ(out[0], 0x1111u);
  EXPECT_EQ(out[1], 0x2222u);
  EXPECT_EQ(out[2], 0x3333u);
  EXPECT_EQ(walk_from(at(0) + 4, low, high, out, 8), 0u);  // not a multiple of 8
  EXPECT_EQ(walk_from(at(0), at(1), high, out, 8), 0u);    // below the stack
  // A record at word 15 would need words 15 and 16, but just 8 bytes are left below the top.
  EXPECT_EQ(walk_from(at(15), low, high, out, 8), 0u);     // within 16 bytes of its top
  EXPECT_EQ(walk_from(at(0), low, high, out, 2), 2u);      // capacity
  // The link to word 4 is still good, so the zero return address alone ends the walk, before
  // anything is written out.
  stack[1] = 0;
  EXPECT_EQ(walk_from(at(0), low, high, out, 8), 0u);  // a zero return address ends it
}

// Walks the stack from the bottom of a recursion and hands the count back up. Without noinline and
// the barrier, the compiler could fold the levels together and leave too few frames to reach the
// limit.
__attribute__((noinline)) std::size_t nested(int depth) {
  if (depth == 0) return walk_frames().size();
  const std::size_t n = nested(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return n;
}

TEST(FrameWalk, WalkFramesGivesUpToSixtyFourReturnAddresses) {
  // 201 calls of nested() are on the stack, well over the limit, so the result shows the cap and
  // not the real depth.
  EXPECT_EQ(nested(200), kMaxFrames);
  const auto frames = walk_frames();
  ASSERT_FALSE(frames.empty());
  // modules() gives what the last refresh found, so the refresh has to come before the lookup.
  refresh_modules();
  // The first return address lies in this test program.
  const auto table = modules();
  bool found = false;
  for (const auto& m : table) found = found || m.holds(frames[0]);
  EXPECT_TRUE(found);
}

TEST(ModuleTable, ListsTheProgramAndTheLibrariesWithBuildIds) {
  refresh_modules();
  const auto table = modules();
  ASSERT_GE(table.size(), 2u);
  // The program is listed under its file's name (whichever test binary runs this).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const ModuleEntry* program = nullptr;
  const ModuleEntry* libc = nullptr;
  for (const auto& m : table) {
    const std::string_view name(m.name, m.name_length);
    // Table names are mapped and cut, while `self` is the plain file name. They match as long as
    // the test binary's name has at most 64 bytes, all of which map_name keeps.
    if (name == self) program = &m;
    if (name == "libc.so.6") libc = &m;
  }
  ASSERT_NE(program, nullptr);
  ASSERT_NE(libc, nullptr);
  EXPECT_GT(program->id_length, 0);
  EXPECT_GT(libc->id_length, 0);
  EXPECT_TRUE(program->holds(reinterpret_cast<std::uint64_t>(&refresh_modules) ) ||
              libc->holds(reinterpret_cast<std::uint64_t>(&::dl_iterate_phdr)));
  // Looking again without a new library adds nothing.
  const std::size_t before = table.size();
  refresh_modules();
  EXPECT_EQ(modules().size(), before);
}

// Linux tells no one when a library is loaded: the next look lists it.
TEST(ModuleTable, ALibraryLoadedLaterIsListedAtTheNextLook) {
  refresh_modules();
  const auto listed = [] {
    for (const auto& m : modules()) {
      if (std::string_view(m.name, m.name_length) == "libanl.so.1") return true;
    }
    return false;
  };
  // The library must not be in the process yet, or finding it after dlopen would prove nothing.
  ASSERT_FALSE(listed());
  void* handle = ::dlopen("libanl.so.1", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  refresh_modules();
  EXPECT_TRUE(listed());
}

TEST(PanicLocation, KeepsTheLastThreePartsWhenTheyMakeAFrameLocation) {
  // Parts are counted from the end, so /a/b/c/d/e keeps c/d/e. Backslashes separate parts too, and
  // the empty part between two of them is dropped. A `..` among the kept parts, a 130-byte name or
  // an empty one gives no location.
  EXPECT_EQ(location_text({"/a/b/c/d/e", 12}), "c/d/e:12");
  EXPECT_EQ(location_text({"src\\x\\\\y.cpp", 3}), "src/x/y.cpp:3");
  EXPECT_EQ(location_text({"/a/../b/c", 1}), std::nullopt);
  EXPECT_EQ(location_text({std::string(130, 'a'), 1}), std::nullopt);
  EXPECT_EQ(location_text({"", 1}), std::nullopt);
}

TEST(PanicStack, KeepsFramesInModulesWithTheirIds) {
  const ModuleEntry table[] = {module("one", 0x1000, 0x2000, 0x800, {0xde, 0xad}), module("two", 0x3000, 0x4000, 0)};
  const std::uint64_t frames[] = {0x3010, 0x1010, 0x9999, 0x3020};
  const Stack stack = stack_of(frames, table, "x.cpp:1");
  // The frame 0x3010 comes first, so `two` becomes module 0, and 0x3020 uses it again. 0x1010 less
  // the bias 0x800 is 0x810 in `one`, and 0x9999 lies in neither module and is dropped. Ids turn
  // into hex text.
  EXPECT_EQ(stack.modules, (std::vector<Module>{{"two", ""}, {"one", "dead"}}));
  EXPECT_EQ(stack.frames, (std::vector<Frame>{{0, 0x3010}, {1, 0x810}, {0, 0x3020}}));
  EXPECT_EQ(stack.at, "x.cpp:1");
}

}  // namespace
}  // namespace brindlet_reports::crash
