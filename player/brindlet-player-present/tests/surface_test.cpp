/*
 * Checks, on the CPU and without a real window, how a surface's offers, the viewer's present mode
 * and the window's state become a configuration. The first tests call the pure rules directly with
 * tables of input and result. The later ones configure a `WindowTarget` from a scripted surface
 * and an HDR recorder, pass it window states through `keep_current`, and compare what was
 * configured with what the target reports. The script can be changed between calls, but a change
 * to the display report shows only once the target reads the display again.
 */
#include <brindlet_player_present/surface.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bpp = brindlet_player_present;

namespace {

using bpp::PresentMode;
using bpp::SurfaceFormat;
using bpp::SwapMode;

/// A surface that offers what the test says and records every configuration.
class SurfaceScripted final : public bpp::Surface {
 public:
  bpp::SurfaceCapabilities offered;
  // Handed out as it stands at each `display()` call, so a test can change it while a target
  // exists.
  bpp::DisplayReport report;
  std::string refusal;  // non-empty: configure fails with it
  // Holds refused attempts as well as successful ones, in call order.
  std::vector<bpp::SurfaceConfiguration> configured;
  int capability_reads = 0;

  bpp::SurfaceCapabilities capabilities() override {
    ++capability_reads;
    return offered;
  }
  std::expected<void, std::string> configure(const bpp::SurfaceConfiguration& configuration) override {
    // Recorded before the refusal is looked at: a failed attempt still counts, and the tests tell
    // "tried and refused" from "not tried" by this.
    configured.push_back(configuration);
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
  }
  bpp::DisplayReport display() override { return report; }
};

class SurfaceHdrRecorder final : public bpp::HdrSink {
 public:
  // One entry a call, repeats kept, so a test sees that a state was given again even when it did
  // not change.
  std::vector<bool> calls;
  void set_layer_hdr(bool on) override { calls.push_back(on); }
};

bpp::SurfaceCapabilities surface_caps(std::vector<SurfaceFormat> formats, std::vector<SwapMode> modes) {
  return {std::move(formats), std::move(modes), {}};
}

// `generation` is what makes the target look at its display again; `millihertz` is the refresh
// rate times 1000, with 0 for unknown.
bpp::WindowState surface_window(std::uint32_t width, std::uint32_t height, std::uint64_t generation,
                                std::uint32_t millihertz, bool full_screen) {
  bpp::WindowState state;
  state.width = width;
  state.height = height;
  state.display_generation = generation;
  state.refresh_millihertz = millihertz;
  state.full_screen = full_screen;
  return state;
}

// An empty optional is a value the display does not report, which is different from a reported 0.
bpp::DisplayReport surface_report(std::optional<double> sdr_white, std::optional<double> peak,
                                  std::optional<double> headroom, std::optional<double> potential) {
  bpp::DisplayReport report;
  report.sdr_white = sdr_white;
  report.peak = peak;
  report.edr_headroom = headroom;
  report.edr_potential = potential;
  return report;
}

// Each test gets a new fixture, so the recorded configurations and HDR calls start empty. A target
// keeps using `surface` and `hdr` after it is configured; as fixture members they outlive the
// target local to the test body.
class SurfaceTargetTest : public ::testing::Test {
 protected:
  SurfaceScripted surface;
  SurfaceHdrRecorder hdr;
};


TEST(SurfaceFormatRule, PreferenceOrderNotTheSurfaceOrder) {
  struct Case {
    std::vector<SurfaceFormat> offered;
    SurfaceFormat chosen;
  };
  // Together the rows put the 8-bit formats before Rgb10a2Unorm and that before Rgba16Float, which
  // is taken when it stands alone. In the first row the chosen format is offered last, so taking
  // the first offer would fail.
  const std::vector<Case> cases = {
      {{SurfaceFormat::Rgb10a2Unorm, SurfaceFormat::Rgba16Float, SurfaceFormat::Bgra8Unorm}, SurfaceFormat::Bgra8Unorm},
      {{SurfaceFormat::Rgb10a2Unorm, SurfaceFormat::Rgba8Unorm}, SurfaceFormat::Rgba8Unorm},
      {{SurfaceFormat::Rgba16Float, SurfaceFormat::Rgb10a2Unorm}, SurfaceFormat::Rgb10a2Unorm},
      {{SurfaceFormat::Rgba16Float}, SurfaceFormat::Rgba16Float},
  };
  for (const Case& c : cases) {
    const auto chosen = bpp::choose_format(surface_caps(c.offered, {}));
    // Ends the test before the next line dereferences a result that holds an error.
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.chosen);
  }
}

TEST(SurfaceFormatRule, NoFormatCannotPresent) {
  // An offered swap mode does not help: without a format the result is an error.
  const auto chosen = bpp::choose_format(surface_caps({}, {SwapMode::Fifo}));
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "surface: the adapter cannot present to this window");
}

TEST(SurfacePresentModeRule, EveryRowOfTheTable) {
  struct Case {
    PresentMode choice;
    bool full_screen;
    std::vector<SwapMode> offered;
    SwapMode chosen;
  };
  const std::vector<SwapMode> all = {SwapMode::Fifo, SwapMode::Immediate, SwapMode::Mailbox};
  const std::vector<SwapMode> fifo_mailbox = {SwapMode::Fifo, SwapMode::Mailbox};
  const std::vector<SwapMode> fifo_immediate = {SwapMode::Fifo, SwapMode::Immediate};
  // In these rows full screen changes the result only for `balanced` without Mailbox: Immediate in
  // a window, Fifo in full screen. `lowest` goes from Immediate to Mailbox to Fifo, as far as they
  // are offered.
  const std::vector<Case> cases = {
      {PresentMode::lowest, false, all, SwapMode::Immediate},
      {PresentMode::lowest, true, fifo_mailbox, SwapMode::Mailbox},
      {PresentMode::lowest, false, {SwapMode::Fifo}, SwapMode::Fifo},
      {PresentMode::balanced, false, all, SwapMode::Mailbox},
      {PresentMode::balanced, true, all, SwapMode::Mailbox},
      {PresentMode::balanced, false, fifo_immediate, SwapMode::Immediate},
      {PresentMode::balanced, true, fifo_immediate, SwapMode::Fifo},
      {PresentMode::balanced, false, {SwapMode::Fifo}, SwapMode::Fifo},
      {PresentMode::smooth, false, all, SwapMode::Fifo},
      {PresentMode::smooth, true, all, SwapMode::Fifo},
      // FIFO is taken without looking it up.
      {PresentMode::smooth, false, {}, SwapMode::Fifo},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure prints the choice's number and the full-screen flag to
    // find its row.
    SCOPED_TRACE(testing::Message() << int(c.choice) << " full screen " << c.full_screen);
    EXPECT_EQ(bpp::choose_present_mode(c.choice, c.full_screen, surface_caps({SurfaceFormat::Bgra8Unorm}, c.offered)),
              c.chosen);
  }
}

TEST(SurfaceDisplayFacts, DefaultsAndReportedValues) {
  // With nothing reported, SDR white is 203, peak and headroom are 0 and the display is not HDR
  // capable.
  EXPECT_EQ(bpp::display_facts({}), (bpp::DisplayFacts{203.0, 0, 0, false}));
  // A reported white below 80 is raised to 80 and not replaced by the default 203; the 240 of the
  // next check passes unchanged.
  EXPECT_EQ(bpp::display_facts(surface_report(40.0, std::nullopt, std::nullopt, std::nullopt)).sdr_white, 80.0);
  EXPECT_EQ(bpp::display_facts(surface_report(240.0, 1000.0, 2.0, 4.0)),
            (bpp::DisplayFacts{240.0, 1000.0, 2.0, true}));
  // A potential of exactly 1 leaves no room above SDR white, so it is not HDR. Infinity is greater
  // than 1 and would pass a bare comparison, so the rule must also ask for a finite number; NaN
  // fails too.
  EXPECT_FALSE(bpp::display_facts(surface_report(std::nullopt, std::nullopt, std::nullopt, 1.0)).hdr_capable);
  EXPECT_FALSE(bpp::display_facts(surface_report(std::nullopt, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity())).hdr_capable);
  EXPECT_FALSE(bpp::display_facts(surface_report(std::nullopt, std::nullopt, std::nullopt, std::nan(""))).hdr_capable);
}

TEST_F(SurfaceTargetTest, ConfiguresWithTheRulesAndReadsTheDisplay) {
  surface.offered = surface_caps({SurfaceFormat::Rgb10a2Unorm, SurfaceFormat::Bgra8Unorm},
                                 {SwapMode::Fifo, SwapMode::Immediate});
  auto target = bpp::WindowTarget::configure(surface, hdr, 1280, 800, PresentMode::balanced);
  ASSERT_TRUE(target.has_value()) << target.error().text();
  ASSERT_EQ(surface.configured.size(), 1u);
  // Bgra8Unorm wins although it is offered second, and `balanced` without Mailbox gives Immediate,
  // because a new target starts as not full screen.
  EXPECT_EQ(surface.configured[0], (bpp::SurfaceConfiguration{SurfaceFormat::Bgra8Unorm, 1280, 800, SwapMode::Immediate, 1}));
  EXPECT_EQ(target->display_facts(), bpp::DisplayFacts{});
  EXPECT_EQ(target->refresh_rate(), 60.0);
  EXPECT_EQ(target->output_sdr_white(), 203.0);
  EXPECT_FALSE(target->hdr_on());
  // The first configuration tells the HDR sink nothing; only later reconfigurations do.
  EXPECT_TRUE(hdr.calls.empty());
}

TEST_F(SurfaceTargetTest, RefusalAndNoFormatFailAsSurface) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm}, {SwapMode::Fifo});
  surface.refusal = "GL_INVALID_VALUE";
  auto refused = bpp::WindowTarget::configure(surface, hdr, 64, 64, PresentMode::smooth);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "surface: the window's swap chain could not be created: GL_INVALID_VALUE");

  // The refusal is still set, but the missing format is found before `configure` is called. The
  // one recorded entry below is therefore the refused attempt above.
  surface.offered.formats.clear();
  auto none = bpp::WindowTarget::configure(surface, hdr, 64, 64, PresentMode::smooth);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, bpp::PresentError::Kind::Surface);
  EXPECT_EQ(surface.configured.size(), 1u);  // nothing configured without a format
}

TEST_F(SurfaceTargetTest, ZeroSizeKeepsTheConfigurationAndTheNextSizeReconfiguresOnce) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm}, {SwapMode::Fifo});
  auto target = bpp::WindowTarget::configure(surface, hdr, 800, 600, PresentMode::smooth);
  ASSERT_TRUE(target.has_value());
  // Set so that the test can see when it is lost: the zero sizes must keep it, the reconfiguration
  // must clear it.
  target->set_hdr_metadata_valid(true);

  EXPECT_FALSE(target->keep_current(surface_window(800, 600, 0, 0, false)));
  EXPECT_FALSE(target->keep_current(surface_window(0, 0, 0, 0, false)));
  EXPECT_FALSE(target->keep_current(surface_window(0, 0, 0, 0, false)));
  EXPECT_EQ(surface.configured.size(), 1u);
  EXPECT_EQ(target->configuration().width, 800u);
  EXPECT_TRUE(target->hdr_metadata_valid());

  // `keep_current` returns true only when it reconfigured, so the same size a second time gives
  // false.
  EXPECT_TRUE(target->keep_current(surface_window(1024, 700, 0, 0, false)));
  EXPECT_FALSE(target->keep_current(surface_window(1024, 700, 0, 0, false)));
  ASSERT_EQ(surface.configured.size(), 2u);
  EXPECT_EQ(surface.configured[1].width, 1024u);
  EXPECT_EQ(surface.configured[1].height, 700u);
  // The sink is told once for the one reconfiguration, even though HDR was off and stays off.
  EXPECT_EQ(hdr.calls, std::vector<bool>{false});
  EXPECT_FALSE(target->hdr_metadata_valid());

  // Back to the configured size after a minimise: nothing to do.
  EXPECT_FALSE(target->keep_current(surface_window(0, 700, 0, 0, false)));
  // The call before had a zero width and a height of 700: one zero side is enough to count as no
  // size. The held size is still 1024 by 700, so nothing differs here.
  EXPECT_FALSE(target->keep_current(surface_window(1024, 700, 0, 0, false)));
  EXPECT_EQ(surface.configured.size(), 2u);
}

TEST_F(SurfaceTargetTest, BalancedWithoutMailboxFollowsFullScreenBothWays) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm}, {SwapMode::Fifo, SwapMode::Immediate});
  auto target = bpp::WindowTarget::configure(surface, hdr, 640, 480, PresentMode::balanced);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->configuration().present_mode, SwapMode::Immediate);
  // Makes the first of the three `true` entries checked at the end; the two mode changes add one
  // each.
  target->set_layer_hdr(true);

  EXPECT_TRUE(target->keep_current(surface_window(640, 480, 0, 0, true)));
  EXPECT_EQ(target->configuration().present_mode, SwapMode::Fifo);
  EXPECT_FALSE(target->keep_current(surface_window(640, 480, 0, 0, true)));
  EXPECT_TRUE(target->keep_current(surface_window(640, 480, 0, 0, false)));
  EXPECT_EQ(target->configuration().present_mode, SwapMode::Immediate);
  // The first configuration, the one into full screen and the one out of it; the repeated
  // full-screen state adds none.
  ASSERT_EQ(surface.configured.size(), 3u);
  // Every reconfiguration gives the layer its HDR state again.
  EXPECT_EQ(hdr.calls, (std::vector<bool>{true, true, true}));
}

TEST_F(SurfaceTargetTest, FullScreenThatKeepsTheModeDoesNotReconfigure) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm}, {SwapMode::Fifo, SwapMode::Immediate});
  auto target = bpp::WindowTarget::configure(surface, hdr, 640, 480, PresentMode::smooth);
  ASSERT_TRUE(target.has_value());
  // `smooth` gives Fifo in both states. What counts is whether the chosen mode differs, not
  // whether the full-screen flag does.
  EXPECT_FALSE(target->keep_current(surface_window(640, 480, 0, 0, true)));
  EXPECT_EQ(surface.configured.size(), 1u);
}

TEST_F(SurfaceTargetTest, DisplayChangeRefreshesFactsAndTakesThePositiveRate) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm}, {SwapMode::Fifo});
  auto target = bpp::WindowTarget::configure(surface, hdr, 640, 480, PresentMode::smooth);
  ASSERT_TRUE(target.has_value());
  // Changed after the target read its display, so the target still holds the old facts until a new
  // generation arrives.
  surface.report.edr_potential = 2.0;

  // Generation 0 is the one the target starts with, so even the 120 Hz in this state is ignored.
  target->keep_current(surface_window(640, 480, 0, 120000, false));
  EXPECT_FALSE(target->display_facts().hdr_capable);  // same generation: nothing read
  EXPECT_EQ(target->refresh_rate(), 60.0);

  target->keep_current(surface_window(640, 480, 1, 0, false));
  EXPECT_TRUE(target->display_facts().hdr_capable);
  EXPECT_EQ(target->refresh_rate(), 60.0);  // 0 is unknown, not a rate
  EXPECT_EQ(target->pacing_resets(), 0u);

  // 119880 millihertz divided by 1000 is 119.88 Hz. The change from 60 resets the pacing once; the
  // next generation brings the same rate and does not.
  target->keep_current(surface_window(640, 480, 2, 119880, false));
  EXPECT_DOUBLE_EQ(target->refresh_rate(), 119.88);
  EXPECT_EQ(target->pacing_resets(), 1u);
  target->keep_current(surface_window(640, 480, 3, 119880, false));
  EXPECT_EQ(target->pacing_resets(), 1u);  // same rate: pacing kept
  // Three new display generations and no reconfiguration: the display alone does not touch the
  // swap chain while size and mode hold.
  EXPECT_EQ(surface.configured.size(), 1u);
}

TEST_F(SurfaceTargetTest, HdrFactsHdr10NeedsExtendedRangeAndAnHdrFormat) {
  surface.offered = surface_caps({SurfaceFormat::Bgra8Unorm, SurfaceFormat::Rgb10a2Unorm}, {SwapMode::Fifo});
  auto target = bpp::WindowTarget::configure(surface, hdr, 64, 64, PresentMode::smooth);
  ASSERT_TRUE(target.has_value());
  bpp::HdrFacts facts = target->hdr_facts();
  EXPECT_FALSE(facts.extended_range);
  ASSERT_EQ(facts.formats.size(), 2u);
  EXPECT_FALSE(facts.hdr10_possible());  // an SDR display

  surface.report.edr_potential = 4.0;
  // Reads the display directly, without a window state or a new generation.
  target->refresh_display();
  facts = target->hdr_facts();
  EXPECT_TRUE(facts.hdr10_possible());
  // The facts keep the order of the offer, so index 1 is Rgb10a2Unorm. Bgra8Unorm stays usable,
  // yet HDR10 becomes impossible: an 8-bit format does not count. `facts` is a copy, so the target
  // is not changed.
  facts.formats[1].second = false;  // the HDR format offered but not usable
  EXPECT_FALSE(facts.hdr10_possible());
  facts.formats = {{SurfaceFormat::Rgba16Float, true}};
  EXPECT_TRUE(facts.hdr10_possible());
}

}  // namespace
