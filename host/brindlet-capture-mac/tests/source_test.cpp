// The choice of source, its texts, and the refusals of the factory that need no
// display.
#include "brindlet_capture_mac/capture_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace brindlet_capture_mac;

namespace {

// Pins the exact text of each variant: quotes inside a path are escaped, the largest 64-bit number
// prints unsigned, and an absent display id reads differently from a given one.
TEST(SourceSpec, DebugTextNamesTheVariantAndItsPayload) {
  struct Case {
    SourceSpec spec;
    const char* text;
  } cases[] = {
      {{SourceSpec::Synthetic{}}, "Synthetic"},
      {{SourceSpec::AnnexB{"a/b \"c\".h264"}}, "AnnexB(\"a/b \\\"c\\\".h264\")"},
      {{SourceSpec::Vt{}}, "Vt"},
      {{SourceSpec::VtDrag{}}, "VtDrag"},
      {{SourceSpec::Pattern{}}, "Pattern"},
      {{SourceSpec::Scene{}}, "Scene"},
      {{SourceSpec::Desktop{3}}, "Desktop(3)"},
      {{SourceSpec::Wgc{18446744073709551615ull}}, "Wgc(18446744073709551615)"},
      {{SourceSpec::Display{}}, "Display(None)"},
      {{SourceSpec::Display{7}}, "Display(Some(7))"},
      {{SourceSpec::Window{77}}, "Window(77)"},
  };
  for (auto& c : cases) EXPECT_EQ(spec_text(c.spec), c.text);
  // Discriminants follow the declaration order.
  EXPECT_EQ(SourceSpec{SourceSpec::Display{}}.value.index(), 8u);
  // Moving or inserting a variant ahead of these two shifts the index and fails here.
  EXPECT_EQ(SourceSpec{SourceSpec::Window{}}.value.index(), 9u);
}

TEST(SourceSpec, PathsCompareByComponent) {
  // A doubled separator adds no component, so the two paths are equal although their strings
  // differ.
  EXPECT_EQ((SourceSpec{SourceSpec::AnnexB{"a/b"}}), (SourceSpec{SourceSpec::AnnexB{"a//b"}}));
  EXPECT_NE((SourceSpec{SourceSpec::AnnexB{"a/b"}}), (SourceSpec{SourceSpec::AnnexB{"a/c"}}));
  // No id asks for the primary monitor, while 0 names an output, so the two must not compare
  // equal.
  EXPECT_NE((SourceSpec{SourceSpec::Display{}}), (SourceSpec{SourceSpec::Display{0}}));
}

// Variants with a payload put it after a fixed prefix, except Other, whose text stands alone. Held
// gives a code in brackets followed by a sentence for the reader.
TEST(CaptureErrorText, EachVariantHasItsText) {
  using E = CaptureError;
  struct Case {
    E error;
    const char* text;
  } cases[] = {
      {{E::Timeout{}}, "no new frame within the timeout"},
      {{E::AccessLost{}}, "capture access lost (desktop switch, UAC, display reconfiguration)"},
      {{E::DeviceLost{}}, "GPU device removed or reset"},
      {{E::Gone{"window gone"}}, "capture source gone: window gone"},
      {{E::PoolEmpty{}}, "texture pool empty: all frames in use"},
      {{E::Unsupported{"capture regions"}}, "unsupported capture configuration: capture regions"},
      {{E::Other{"as is"}}, "as is"},
      {{E::Held{HoldReason::WindowClosed}}, "capture source ended: [window_closed] The shared window was closed."},
  };
  for (auto& c : cases) EXPECT_EQ(capture_error_text(c.error), c.text);
}

// These choices must end in a fatal Build error, not in a capture error. The message repeats the
// spec through spec_text, so a change of that text shows up here as well.
TEST(OpenSource, ForeignChoicesAreNotAvailable) {
  for (auto spec : {SourceSpec{SourceSpec::Pattern{}}, SourceSpec{SourceSpec::Synthetic{}},
                    SourceSpec{SourceSpec::AnnexB{"x.h264"}}, SourceSpec{SourceSpec::Desktop{3}},
                    SourceSpec{SourceSpec::Scene{}}, SourceSpec{SourceSpec::Wgc{1}}}) {
    auto r = capture::open_source(spec, 1280, 720, 30, false);
    // Asserted, not just expected, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r);
    auto* b = std::get_if<OpenError::Build>(&r.error().value);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->fatal);
    EXPECT_EQ(b->message, "source " + spec_text(spec) +
                              " is not available on Linux (synthetic, annexb:<file>, vt, display[:ID] or window:ID)");
  }
}

// The opener records its drag flag and then fails on purpose, so no real source is needed. Both
// calls therefore return an error, and the proof that they reached the opener is the recorded
// list.
TEST(OpenSource, PatternGoesThroughTheGivenOpener) {
  OpenOptions options;
  std::vector<bool> drags;
  options.pattern = [&](bool drag, std::uint32_t w, std::uint32_t h, std::uint32_t fps) -> OpenResult {
    drags.push_back(drag);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);
    EXPECT_EQ(fps, 60u);
    return std::unexpected(OpenError{CaptureError{CaptureError::Other{"drawn"}}});
  };
  EXPECT_FALSE(capture::open_source({SourceSpec::Vt{}}, 640, 360, 60, false, options));
  EXPECT_FALSE(capture::open_source({SourceSpec::VtDrag{}}, 640, 360, 60, false, options));
  // Vt must pass false and VtDrag true, in the order of the calls; a call that skipped the opener
  // would leave the list short.
  EXPECT_EQ(drags, (std::vector<bool>{false, true}));
  // Without an opener the pattern is not available.
  auto r = capture::open_source({SourceSpec::Vt{}}, 640, 360, 60, false);
  // The error kind tells the cases apart: Build here, while the opener above returned a
  // CaptureError.
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<OpenError::Build>(r.error().value));
}

// Covers the display and the window path, each with an odd height. 1x720 and 0x0 test the lower
// bound; 0 passes as even, so only the minimum of 2 refuses it.
TEST(OpenSource, OddOrTinySizesAreRefusedBeforeAnyDisplayIsReached) {
  OpenOptions options;
  options.display = ":987654";  // no such server: any X call would fail differently
  struct Case {
    SourceSpec spec;
    std::uint32_t w, h;
  } cases[] = {{{SourceSpec::Display{}}, 1280, 721},
               {{SourceSpec::Window{5}}, 1280, 721},
               {{SourceSpec::Display{}}, 1, 720},
               {{SourceSpec::Display{}}, 0, 0}};
  for (auto& c : cases) {
    auto r = capture::open_source(c.spec, c.w, c.h, 30, false, options);
    ASSERT_FALSE(r);
    // The whole text is compared because a failed connection is an error too: only the message
    // about the size shows that the check ran first.
    EXPECT_EQ(open_error_text(r.error()),
              fmt::format("unsupported capture configuration: frame size {}x{} (must be even)", c.w, c.h));
  }
}

}  // namespace
