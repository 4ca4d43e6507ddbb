// The marks overlay of the real `brindlet` on an X server of the test's own, with
// evidence snapshots on and an area file placing the overlay. The owner's viewer
// draws on `marks`: the snapshot picture and the screen show the stroke in the
// owner's colour where it maps, and the hidden form follows the keep time. The
// Draw hot key (pressed with xdotool) and a drag over the panel make the host
// user's own stroke and pointer, which the viewer receives.
#include "e2e/program_host.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_marks/view.hpp"
#include "brindlet_marks/wire.hpp"

#include <png.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace brindlet_app_host::test_support {
namespace {

namespace bmk = brindlet_marks;
using namespace std::chrono_literals;

// The evidence area file, the pixel checks and the screen grab share these numbers. The first test
// also spells them out as the literal [100,60,640,360], so a change here must be made there too.
// The area ends at 740,420, inside the 1280x720 test screen.
constexpr int kAreaX = 100;
constexpr int kAreaY = 60;
constexpr int kAreaW = 640;
constexpr int kAreaH = 360;

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
};

// A PNG file's pixels, straight RGBA; empty when it does not read.
std::vector<std::uint8_t> overlay_png(const entry_test::fs::path& path, std::uint32_t& w, std::uint32_t& h) {
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Set between begin and finish, this makes libpng convert whatever the file stores to four 8-bit
  // channels, the layout colour_near indexes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return out;
}

// Whether some pixel within `radius` of (x, y) has colour `rgb` (each channel
// within 24) and alpha above 128.
bool colour_near(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, int x, int y,
                 std::uint32_t rgb, int radius) {
  // Scans a square, so radius 2 looks at up to 25 pixels. Positions outside the picture are
  // skipped, which lets callers probe close to an edge.
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int px = x + dx;
      const int py = y + dy;
      if (px < 0 || py < 0 || px >= int(w) || py >= int(h)) continue;
      const auto* p = &rgba[(std::size_t(py) * w + px) * 4];
      // The tolerance absorbs small blending differences: a wanted channel of 200 accepts 176 to
      // 224. The alpha test keeps faint edge pixels from counting as a match.
      if (p[3] > 128 && std::abs(p[0] - int((rgb >> 16) & 255)) <= 24 && std::abs(p[1] - int((rgb >> 8) & 255)) <= 24 &&
          std::abs(p[2] - int(rgb & 255)) <= 24)
        return true;
    }
  }
  return false;
}

class NativeProgramOverlay : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    // A skip here leaves SetUp before evidence_ is set and the test body does not run, but
    // TearDown still does, with viewer_ and host_ possibly null.
    if (!xvfb || !xvfb_.start(*xvfb, "1280x720x24")) GTEST_SKIP() << "no X server for the host's panel";
    evidence_ = root_ / "evidence";
    entry_test::fs::create_directories(evidence_);
    // The temporary stream closes at the end of this statement, so the area is on disk before
    // start() launches the host.
    std::ofstream(evidence_ / "area") << kAreaX << " " << kAreaY << " " << kAreaW << " " << kAreaH << " 1\n";
  }
  void TearDown() override {
    // The viewer goes first, while the host it talks to and the io_ it was built on still exist.
    viewer_.reset();
    host_.reset();
    ProgramHost::TearDown();
  }

  bool start() {
    return start_host({}, {{"DISPLAY", xvfb_.display}, {"BRINDLET_MARKS_EVIDENCE", evidence_.string()}});
  }

  // An ASSERT in here only returns from join(), so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  // Once it succeeds, own_chip_ is set and may be dereferenced.
  void join() {
    auto options = view_options(1);
    options.track.clear();
    options.records = {"marks", "pointers"};
    viewer_ = std::make_unique<ViewClient>(io_, std::move(options));
    ASSERT_TRUE(turn([&] { return own_chip_ && viewer_->records_configs().contains("pointers"); }))
        << ::testing::PrintToString(viewer_->seen()) << "\n" << printed();
  }

  // Needs viewer_, so call it after join(). Each round drains the waiting records into own_chip_,
  // strokes_ and pointers_ before asking done(), so done() sees everything received so far. The
  // lists are not cleared between calls: a record that came during an earlier wait still counts in
  // a later one.
  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramLimit) {
    return turn_until(nullptr, io_, {viewer_.get()}, [&] {
      while (auto r = viewer_->take_record()) {
        if (r->track == "pointers") {
          if (auto p = bmk::PointerMessage::decode(r->record.body)) pointers_.push_back(*p);
          continue;
        }
        if (r->track != "marks") continue;
        auto m = bmk::MarkMessage::decode(r->record.kind, r->record.body);
        if (!m) continue;
        // The first chip marked as the viewer's own is kept; later ones do not replace it.
        if (const auto* chip = std::get_if<bmk::Chip>(&m->value); chip && chip->mine && !own_chip_) own_chip_ = *chip;
        if (const auto* s = std::get_if<bmk::Stroke>(&m->value)) strokes_.push_back(*s);
      }
      return done();
    }, limit);
  }

  std::string latest_json() const { return entry_test::slurp(evidence_ / "overlay-latest.json"); }

  // The screen's pixels in the overlay's area, straight RGB with alpha 255.
  std::vector<std::uint8_t> grab_area() const {
    std::vector<std::uint8_t> out;
    // xcb_connect returns a connection object even when it fails, hence the error check instead of
    // a null check and the disconnect on both paths.
    xcb_connection_t* c = xcb_connect(xvfb_.display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      // The grab starts at the area's corner, so its pixel 0,0 is screen 100,60 and the snapshot's
      // coordinates apply unchanged. A failed request gives a null reply and thus an empty result.
      auto* r = xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, kAreaX, kAreaY, kAreaW, kAreaH, ~0u), nullptr);
      if (r != nullptr) {
        const auto* d = xcb_get_image_data(r);
        const int n = xcb_get_image_data_length(r);
        // The server sends blue, green, red and a padding byte. Reordering them and forcing alpha
        // to 255 lets colour_near and describe read the grab like the PNG.
        for (int i = 0; i + 3 < n; i += 4) out.insert(out.end(), {d[i + 2], d[i + 1], d[i], 255});
        std::free(r);
      }
    }
    xcb_disconnect(c);
    return out;
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  entry_test::fs::path evidence_;
  // Declared before viewer_, which uses it, so it is destroyed after it.
  boost::asio::io_context io_;
  std::unique_ptr<ViewClient> viewer_;
  std::optional<bmk::Chip> own_chip_;
  std::vector<bmk::Stroke> strokes_;
  std::vector<bmk::PointerMessage> pointers_;
};

TEST_F(NativeProgramOverlay, ViewersStrokeIsShownWhereItMapsThenHidden) {
  ASSERT_TRUE(start()) << printed();
  ASSERT_NO_FATAL_FAILURE(join());
  // The remainder keeps the index within 0 to 4; a chip colour of 7 gives entry 2.
  const std::uint32_t colour = bmk::mark_colours[own_chip_->colour % 5];

  // A short line through the middle of the picture, at full pressure (the widest).
  bmk::Stroke stroke;
  // Coordinates are fractions of 65536: 32768 is one half, and 30000 to 35500 runs from about 0.46
  // to 0.54 of the width. The line is level, so points well below it stay clear.
  stroke.points = {{30000, 32768, 255, 0}, {32768, 32768, 255, 16}, {35500, 32768, 255, 16}};
  stroke.id = 3;
  // One message carries the whole stroke, both its start and its end.
  stroke.first = stroke.last = true;
  ASSERT_TRUE(viewer_->send_record("marks", 1, bmk::MarkMessage(stroke).encode()));
  ASSERT_TRUE(turn([&] { return latest_json().find("\"shown\":true") != std::string::npos; }, 60s))
      << latest_json() << "\n" << printed();
  const auto json = nlohmann::json::parse(latest_json());
  EXPECT_EQ(json.at("area"), nlohmann::json::parse("[100,60,640,360]"));
  const auto rect = json.at("rect");
  // The rect is used relative to the area, so its midpoint indexes the snapshot directly. A rect
  // of 0,0,640,360 would give 320,180.
  const int mx = int(rect[0].get<double>() + 0.5 * rect[2].get<double>());
  const int my = int(rect[1].get<double>() + 0.5 * rect[3].get<double>());

  // The stroke is drawn out point by point; the latest snapshot follows within 100 ms.
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint8_t> png;
  const bool in_snapshot = turn([&] {
    png = overlay_png(evidence_ / "overlay-latest.png", w, h);
    return w == std::uint32_t(kAreaW) && h == std::uint32_t(kAreaH) && colour_near(png, w, h, mx, my, colour, 2);
  }, 20s);
  // Failure text only: five pixels along the middle row, from 8 left to 8 right, then the most
  // opaque pixel anywhere.
  auto describe = [&](const std::vector<std::uint8_t>& px, std::uint32_t pw) {
    std::string out = "at the middle " + std::to_string(mx) + "," + std::to_string(my) + ":";
    for (int dx = -8; dx <= 8; dx += 4) {
      const auto* p = &px[(std::size_t(my) * pw + mx + dx) * 4];
      out += " (" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
             std::to_string(p[3]) + ")";
    }
    // Starting at -1 lets even a fully transparent picture yield a pixel; on ties the first in row
    // order stays. With a width of 640, byte offset 461440 is pixel 115360, so 160,180.
    int best = -1, bx = 0, by = 0;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4)
      if (px[i + 3] > best) {
        best = px[i + 3];
        bx = int((i / 4) % pw);
        by = int((i / 4) / pw);
      }
    if (best >= 0) {
      const auto* p = &px[(std::size_t(by) * pw + bx) * 4];
      out += " most opaque at " + std::to_string(bx) + "," + std::to_string(by) + ": (" + std::to_string(p[0]) + "," +
             std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]) + ")";
    }
    return out + " colour " + std::to_string(colour) + " json " + latest_json();
  };
  ASSERT_TRUE(in_snapshot) << "the snapshot shows the stroke in the owner's colour; "
                           << (png.empty() ? std::string("no picture") : describe(png, w));
  // Checks the same picture that just passed, in rows my + 38 to my + 42.
  EXPECT_FALSE(colour_near(png, w, h, mx, my + 40, colour, 2)) << "and only where it maps";
  std::vector<std::uint8_t> screen;
  const bool on_screen = turn([&] {
    screen = grab_area();
    return !screen.empty() && colour_near(screen, kAreaW, kAreaH, mx, my, colour, 2);
  }, 20s);
  EXPECT_TRUE(on_screen) << "the screen shows it too; " << (screen.empty() ? std::string("no grab") : describe(screen, kAreaW));

  // The stored fade is 4 s: then the overlay hides.
  ASSERT_TRUE(turn([&] { return latest_json() == "{\"shown\":false,\"drawing\":false}\n"; }, 30s)) << latest_json();
}

TEST_F(NativeProgramOverlay, DrawKeyAndADragSendTheOwnersStrokeAndPointer) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool to press the Draw key";
  ASSERT_TRUE(start()) << printed();
  ASSERT_NO_FATAL_FAILURE(join());
  // The display is set on the command itself, because the test's own environment may point
  // elsewhere or nowhere.
  const std::string xdo = "DISPLAY=" + xvfb_.display + " xdotool ";
  ASSERT_EQ(std::system((xdo + "key ctrl+alt+shift+p").c_str()), 0);
  // Drawing on: the panel is up over the area and takes the mouse.
  ASSERT_TRUE(turn([&] { return latest_json().find("\"drawing\":true") != std::string::npos; }, 60s))
      << latest_json() << "\n" << printed();
  // The drag starts at 300,210 and ends at 480,210, wholly inside the area.
  const int x = kAreaX + 200;
  const int y = kAreaY + 150;
  // The sleeps spread the gesture over about half a second, so press, moves and release arrive
  // apart.
  std::string drag = xdo + "mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 mousedown 1";
  for (int i = 1; i <= 6; ++i) drag += " sleep 0.05 mousemove " + std::to_string(x + 30 * i) + " " + std::to_string(y);
  drag += " sleep 0.1 mouseup 1";
  ASSERT_EQ(std::system(drag.c_str()), 0);
  ASSERT_TRUE(turn([&] { return !strokes_.empty() && strokes_.back().last; }, 30s)) << printed();
  // Unlike the single message the first test sends, a stroke being drawn arrives in pieces. They
  // must share one id and slot, and their points are added up.
  ASSERT_GE(strokes_.size(), 2u);
  EXPECT_TRUE(strokes_.front().first);
  std::size_t points = 0;
  for (const auto& s : strokes_) {
    EXPECT_EQ(s.slot, own_chip_->slot) << "the host user is the owner";
    EXPECT_EQ(s.id, strokes_.front().id);
    points += s.points.size();
  }
  EXPECT_GE(points, 5u);
  ASSERT_TRUE(turn([&] { return !pointers_.empty(); }, 10s));
  EXPECT_EQ(pointers_.front().slot, own_chip_->slot);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
