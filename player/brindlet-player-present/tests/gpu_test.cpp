/*
 * Exercises the start of the GPU context and the path from there to a window, on Mesa's software
 * rasterizer. The offscreen tests create contexts without a display and move them between owners
 * and threads. The window tests use a private X server: a Gpu or Renderer is started on the SDL
 * window, gpu_surface wraps it, WindowTarget configures the surface, and a Presenter runs frames
 * through it. A GL context is current on one thread at a time, so the order of release_current and
 * make_current calls matters throughout.
 */
#include <brindlet_player_present/gpu.hpp>
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/renderer.hpp>

#include "support/gl_context.hpp"
#include "support/present_fakes.hpp"

#include <brindlet_capture_mac_testing/xvfb.hpp>

// Must come before glcorearb.h, which otherwise declares only function pointer types and not the
// gl functions called below.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <thread>

namespace bpp = brindlet_player_present;

namespace {

// Yields an empty string when GL returns null, which the thread test uses as the sign that no
// context is current.
std::string gpu_current_renderer() {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return text != nullptr ? text : "";
}

/// An SDL window with an OpenGL drawable on an X server of the test's own.
class GpuXvfbWindow : public ::testing::Test {
 protected:
  // The order matters: the server must be running and DISPLAY must point to it before SDL_Init
  // connects. A missing Xvfb skips the test, while any later failure is a real one and keeps the
  // test body from running.
  void SetUp() override {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start(*exe, "640x480x24"));
    ::setenv("DISPLAY", server_.display.c_str(), 1);
    // SDL picks its video driver inside SDL_Init, so the hint has no effect if it is set
    // afterwards.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The window stays hidden until a test shows it; the occlusion test depends on that starting
    // state.
    window_ = SDL_CreateWindow("gpu test", 0, 0, 320, 200, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  // GoogleTest also calls this after a skipped or failed SetUp, so the window may still be null.
  // Contexts held by local variables of a test body are already gone by now.
  void TearDown() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  // As a member it is destroyed after TearDown has run, so the X server outlives the SDL window
  // and connection.
  brindlet_capture_mac::testing::Xvfb server_;
  SDL_Window* window_ = nullptr;
};


// Only the 16-bit texture flag changes between the two checks, so the refusal can have no other
// cause.
TEST(GpuStartChecks, Without16BitTexturesTheStartIsRefused) {
  bpp::GpuCapabilities capabilities;
  capabilities.norm16_textures = false;
  capabilities.max_texture_size = 16384;
  const auto refused = bpp::check_gpu(capabilities);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, bpp::PresentError::Kind::NoAdapter);
  EXPECT_EQ(refused.error().text(), "no GPU adapter: no 16-bit normalized textures (10-bit pictures)");
  capabilities.norm16_textures = true;
  EXPECT_TRUE(bpp::check_gpu(capabilities).has_value());
}

TEST(GpuStartOffscreen, SurfacelessContextWithoutADisplay) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::unsetenv("DISPLAY");
  auto gpu = bpp::start_offscreen_gpu();
  ASSERT_TRUE(gpu.has_value()) << gpu.error().text();
  bpp::testing::keep_mesa_loaded();
  EXPECT_FALSE((*gpu)->has_window());
  // The environment variable set above forces software rendering, so the adapter must be llvmpipe
  // even on a machine with a graphics card.
  EXPECT_NE((*gpu)->adapter_name().find("llvmpipe"), std::string::npos) << (*gpu)->adapter_name();
  EXPECT_STREQ(bpp::Gpu::kBackend, "OpenGL");
  const auto capabilities = bpp::read_gpu_capabilities();
  EXPECT_TRUE(capabilities.norm16_textures);
  EXPECT_GE(capabilities.max_texture_size, 8192);
}

TEST(GpuStartOffscreen, DroppingOneContextLeavesAnotherWorking) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  auto first = bpp::start_offscreen_gpu();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  bpp::testing::keep_mesa_loaded();
  auto second = bpp::start_offscreen_gpu();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Neither is current while the first goes.
  (*second)->release_current();
  // The arrow reaches the unique_ptr inside the result, so this destroys the first Gpu itself. If
  // its teardown also ended something the two contexts share, make_current on the second would
  // fail below.
  first->reset();
  std::string why;
  ASSERT_TRUE((*second)->make_current(why)) << why;
  EXPECT_EQ(gpu_current_renderer(), (*second)->adapter_name());
  EXPECT_TRUE(bpp::read_gpu_capabilities().norm16_textures);
}

TEST(GpuStartOffscreen, TheContextMovesToThePresentingThread) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  auto gpu = bpp::start_offscreen_gpu();
  ASSERT_TRUE(gpu.has_value()) << gpu.error().text();
  bpp::testing::keep_mesa_loaded();
  (*gpu)->release_current();
  EXPECT_EQ(gpu_current_renderer(), "");  // nothing current here any more

  std::string seen;
  std::string why;
  // The context was released on this thread first, since it cannot be current on two threads at
  // once. The worker releases it again before it ends, or this thread could not take it back.
  std::thread presenting([&] {
    if ((*gpu)->make_current(why)) {
      seen = gpu_current_renderer();
      (*gpu)->release_current();
    }
  });
  presenting.join();
  // The join above makes it sound to read both strings without a lock. If make_current failed,
  // seen is still empty and why holds the reason.
  EXPECT_EQ(seen, (*gpu)->adapter_name()) << why;
  ASSERT_TRUE((*gpu)->make_current(why)) << why;
  EXPECT_EQ(gpu_current_renderer(), (*gpu)->adapter_name());
}

TEST_F(GpuXvfbWindow, StartsOnTheWindowAndConfiguresItsFramebuffer) {
  auto gpu = bpp::start_gpu(window_);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().text();
  bpp::testing::keep_mesa_loaded();
  EXPECT_TRUE((*gpu)->has_window());
  EXPECT_NE((*gpu)->adapter_name().find("llvmpipe"), std::string::npos) << (*gpu)->adapter_name();

  auto surface = bpp::gpu_surface(window_, **gpu);
  const bpp::SurfaceCapabilities offered = surface->capabilities();
  ASSERT_FALSE(offered.formats.empty());
  ASSERT_FALSE(offered.present_modes.empty());
  // Fifo has to lead the list, and Mailbox must be absent: a GL swap interval can wait for
  // vertical sync or not, but cannot replace a queued frame.
  EXPECT_EQ(offered.present_modes.front(), bpp::SwapMode::Fifo);
  EXPECT_EQ(std::ranges::count(offered.present_modes, bpp::SwapMode::Mailbox), 0);

  bpp::NoHdrSink hdr;
  auto target = bpp::WindowTarget::configure(*surface, hdr, 320, 200, bpp::PresentMode::smooth);
  ASSERT_TRUE(target.has_value()) << target.error().text();
  EXPECT_EQ(target->configuration().present_mode, bpp::SwapMode::Fifo);
  EXPECT_EQ(target->display_facts(), bpp::DisplayFacts{});

  // Starts from the accepted configuration, so the present mode is the only difference.
  bpp::SurfaceConfiguration immediate = target->configuration();
  immediate.present_mode = bpp::SwapMode::Immediate;
  // Whether Immediate is offered depends on the driver, so both outcomes are tested: the offered
  // list and the result of configure must agree.
  if (std::ranges::count(offered.present_modes, bpp::SwapMode::Immediate) != 0) {
    // Immediate, where offered, is the swap interval 0.
    EXPECT_TRUE(surface->configure(immediate).has_value());
    EXPECT_EQ(SDL_GL_GetSwapInterval(), 0);
  } else {
    // A driver without swap control (Xvfb's GLX) refuses it with SDL's text.
    const auto refused = surface->configure(immediate);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
  }
}

// A null window has to come back as an error value; nothing here needs an X server, hence no
// fixture.
TEST(GpuStartChecks, NoWindowHasNoAdapter) {
  const auto gpu = bpp::start_gpu(nullptr);
  ASSERT_FALSE(gpu.has_value());
  EXPECT_EQ(gpu.error().text(), "no GPU adapter: no window");
}

TEST_F(GpuXvfbWindow, TheRendererDrawsIntoTheWindowsFramebuffer) {
  auto renderer = bpp::Renderer::create(window_);
  ASSERT_TRUE(renderer.has_value()) << renderer.error().text();
  bpp::testing::keep_mesa_loaded();
  auto surface = bpp::gpu_surface(window_, renderer->gpu());
  bpp::NoHdrSink hdr;
  auto target = bpp::WindowTarget::configure(*surface, hdr, 320, 200, bpp::PresentMode::balanced);
  ASSERT_TRUE(target.has_value()) << target.error().text();

  bpp::DrawLayer layer;
  layer.width = layer.height = 2;
  // Two by two pixels of four bytes make 16; all at 255 they form an opaque white layer, stretched
  // over the 10 by 10 placement.
  layer.pixels.assign(16, 255);
  bpp::DrawItem item;
  item.placement = bpp::PixelRect{0, 0, 10, 10};
  renderer->set_overlay({layer}, {item});
  bpp::FrameParams params;
  params.draw_layers = true;
  // Framebuffer 0 is the window's own default framebuffer.
  ASSERT_TRUE(renderer->draw(0, target->configuration().format, 320, 200, params).has_value());
  // The pixels must be read before the swap, because the contents of the back buffer are undefined
  // after it.
  glReadBuffer(GL_BACK);
  std::uint8_t corner[4] = {};
  std::uint8_t middle[4] = {};
  // GL counts rows from the bottom, so y = 199 is the top row of a window 200 high.
  glReadPixels(0, 199, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, corner);  // the top-left pixel
  glReadPixels(160, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, middle);
  EXPECT_EQ(corner[0], 255);
  // This pixel lies outside the 10 by 10 item, so it shows the ground colour and proves that the
  // layer did not spread over the window.
  EXPECT_EQ((std::array<int, 3>{middle[0], middle[1], middle[2]}), (std::array<int, 3>{5, 3, 8}));
  SDL_GL_SwapWindow(window_);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GpuXvfbWindow, AHiddenWindowIsOccludedAndAShownOneIsSwapped) {
  auto renderer = bpp::Renderer::create(window_);
  ASSERT_TRUE(renderer.has_value()) << renderer.error().text();
  bpp::testing::keep_mesa_loaded();
  auto surface = bpp::gpu_surface(window_, renderer->gpu());
  bpp::NoHdrSink hdr;
  bpp::NoHdrMetadataSink metadata;
  auto target = bpp::WindowTarget::configure(*surface, hdr, 320, 200, bpp::PresentMode::balanced);
  ASSERT_TRUE(target.has_value()) << target.error().text();
  auto frames = bpp::window_frames(window_);
  bpp::testing::FakeReporter reporter;
  bpp::NoGlassProbe probe;
  auto shared = std::make_shared<bpp::RenderShared>();
  bpp::Presenter presenter = bpp::Glass::attach(std::move(*target), *frames, metadata, bpp::draw_with(*renderer),
                                                reporter, probe, shared, {}, std::chrono::steady_clock::now());
  // Attaching already reports one line, which the line count below includes.
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{bpp::kNoGlassLine}));
  // One pass of the present loop: prepare, acquire, present. An error from either of the last two
  // goes to note_outcome and ends the pass, so emit is reached only after a successful present.
  const auto run_frame = [&] {
    renderer->prepare(presenter, *shared);
    auto acquired = presenter.acquire(true);
    if (!acquired) return bpp::present::note_outcome(presenter, *shared, acquired.error());
    auto times = presenter.present(std::move(*acquired), nullptr, 60);
    if (!times) return bpp::present::note_outcome(presenter, *shared, times.error());
    bpp::FirstPicture::emit(presenter.first_picture_start, false, reporter);
  };
  // The window starts hidden: nothing is presented, one line, no event.
  for (int i = 0; i < 100; ++i) run_frame();
  EXPECT_EQ(shared->occluded_frames.load(), 100u);
  // A hundred occluded frames add a single line to the one from attach: the counter rises per
  // frame, but the message is not repeated.
  EXPECT_EQ(reporter.lines.size(), 2u);
  EXPECT_EQ(reporter.lines.back(), "brindlet-player: window occluded: frames are not presented");
  EXPECT_TRUE(reporter.errors.empty());
  EXPECT_TRUE(reporter.firsts.empty());

  SDL_ShowWindow(window_);
  shared->set_window_size(320, 200);
  for (int i = 0; i < 3; ++i) run_frame();
  // The counter stays at 100, so none of the three frames was treated as occluded once the window
  // was shown.
  EXPECT_EQ(shared->occluded_frames.load(), 100u);
  // Three presented frames give one first-picture event, although emit is called after each.
  ASSERT_EQ(reporter.firsts.size(), 1u);
  EXPECT_FALSE(reporter.firsts[0].offscreen);
  EXPECT_TRUE(reporter.errors.empty());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
