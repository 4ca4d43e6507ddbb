// The clipboard between a viewer and the real `brindlet` program: the owner's
// viewer (the shell's proof) opens hosting to everyone, copies the view link,
// gives the link's visitor mouse and keys and switches its clipboard on, as the
// owner's side does through the model; the visitor then subscribes `clipboard`,
// says its window is in front, and items go both ways in chunk records. With
// `--fixture` the host's clipboard is the scratch folder the test names; on an
// X server with `--input real` it is the X11 CLIPBOARD selection, which xclip
// and a store of the test's own read and own.
#include "e2e/program_host.hpp"

#include "brindlet_capture_mac_testing/selection_owner.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_media/clipboard.hpp"
#include "brindlet_media/pasteboard.hpp"
#include "brindlet_player/clipboard.hpp"

#include <brindlet_model/patch.hpp>
#include <brindlet_model/record.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;
namespace msp = brindlet_msp;
namespace mc = brindlet_media::clipboard;
using namespace std::chrono_literals;

constexpr auto kNativeProgramClipboardLimit = kProgramLimit;
constexpr std::uint8_t kChunk = 1, kEligibility = 2, kApplied = 3;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string slurp_bytes(const entry_test::fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The owner's viewer: the model's tracks only; it runs commands and follows the
// `host` domain's people rows.
struct Owner {
  Owner(boost::asio::io_context& io, ViewOptions options) : viewer(io, [&] {
    options.track.clear();
    options.records = {"model.state", "model.commands"};
    return options;
  }()) {}

  // Reads what came: answers by id, the `host` domain followed through its patches.
  void take() {
    while (auto r = viewer.take_record()) {
      auto record = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!record) continue;
      if (const auto* a = record->get_if<bm::ModelRecord::Answer>()) {
        answers.insert_or_assign(a->id, a->result);
      } else if (const auto* s = record->get_if<bm::ModelRecord::Snapshot>(); s && s->domain == "host") {
        host = s->value.get();
      } else if (const auto* p = record->get_if<bm::ModelRecord::Patch>(); p && p->domain == "host") {
        EXPECT_TRUE(bm::patch::apply(host, p->ops.get()));
      }
    }
  }
  // Sends a command and gives its id.
  std::uint64_t command(std::string name, bm::Map args) {
    const std::uint64_t id = next_id++;
    EXPECT_TRUE(viewer.send_model("model.commands",
                                  bm::ModelRecord::Command{id, std::move(name), bm::Value(std::move(args)), {}}));
    return id;
  }
  // The people rows seen, for failure messages.
  std::string people_text() const {
    const bm::Rows* rows = host.get("people").if_rows();
    if (rows == nullptr) return "none";
    std::string text;
    for (const bm::Row& row : *rows) {
      const bm::Value& came = row.value.get("came_by");
      text += row.id + " came_by " + (came.is_text() ? came.as_text() : std::string("?")) + "; ";
    }
    return text;
  }
  // The id of the first person who came by the link, if one is there.
  std::optional<std::string> link_person() const {
    const bm::Rows* rows = host.get("people").if_rows();
    if (rows == nullptr) return std::nullopt;
    for (const bm::Row& row : *rows) {
      if (row.value.get("came_by") == bm::Value("link")) return row.id;
    }
    return std::nullopt;
  }

  ViewClient viewer;
  std::map<std::uint64_t, std::expected<bm::Value, bm::CommandError>> answers;
  bm::Value host;
  std::uint64_t next_id = 1;
};

// The records of the visitor's `clipboard` track, sorted by kind; host items are
// put together as a viewer's clipboard does, by the times the host stamped.
struct ClipRecords {
  void take(ViewClient& v) {
    while (auto r = v.take_record()) {
      if (r->track != "clipboard") continue;
      if (r->record.kind == kApplied) {
        applied.push_back(r->record.body);
      } else if (r->record.kind == kChunk) {
        ++chunks;
        if (const auto header = mc::read_chunk_header(r->record.body)) ids.push_back(header->id);
        // The host's own send time, not the arrival: on a loaded machine two
        // items the host sent 250 ms apart may arrive closer together.
        const mc::ClipAssembler::Clock::time_point sent{std::chrono::microseconds(r->record.time_us)};
        auto item = assembler.accept(r->record.body, sent);
        EXPECT_TRUE(item.has_value()) << "a host chunk refused: " << mc::reject_name(item.error());
        if (item && *item) items.push_back(std::move(**item));
      }
    }
  }
  mc::ClipAssembler assembler;
  std::vector<std::vector<std::uint8_t>> applied;
  std::vector<std::uint64_t> ids;  ///< the item id of every chunk, in order
  std::vector<mc::ClipItem> items;
  std::size_t chunks = 0;
};

class NativeProgramClipboard : public ProgramHost {
 protected:
  void TearDown() override {
    visitor_.reset();
    owner_.reset();
    ProgramHost::TearDown();
  }

  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit = kNativeProgramClipboardLimit) {
    std::vector<ViewClient*> viewers{&owner_->viewer};
    if (visitor_) viewers.push_back(visitor_.get());
    return turn_until(nullptr, io_, viewers, [&] {
      owner_->take();
      if (visitor_) clip_.take(*visitor_);
      return done();
    }, limit);
  }
  bool answered(std::uint64_t id) { return turn([&] { return owner_->answers.contains(id); }); }
  // Runs a command and expects it to succeed.
  void run(std::string name, bm::Map args) {
    const auto id = owner_->command(name, std::move(args));
    ASSERT_TRUE(answered(id)) << name << "\n" << printed();
    const auto& answer = owner_->answers.at(id);
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().code;
  }
  void set_clipboard(bool on) {
    run("person.set_clipboard", bm::Map{{"id", bm::Value(person_)}, {"on", bm::Value(on)}});
  }

  // The owner lets a link visitor in with mouse and keys and the clipboard on;
  // the visitor subscribes the clipboard and comes to the front.
  void join_with_clipboard() {
    owner_ = std::make_unique<Owner>(io_, view_options(1));
    ASSERT_TRUE(turn([&] { return owner_->viewer.records_configs().size() == 2; })) << printed();
    ASSERT_TRUE(owner_->viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}));
    ASSERT_NO_FATAL_FAILURE(run("hosting.set", bm::Map{{"scope", bm::Value("everyone")}}));
    const auto copy = owner_->command("link.copy", {});
    ASSERT_TRUE(answered(copy));
    ASSERT_TRUE(owner_->answers.at(copy).has_value());
    std::string token = owner_->answers.at(copy)->get("address").as_text();
    token = token.substr(token.find("/v/") + 3);
    token[token.find('#')] = '.';

    auto options = view_options(2);
    options.auth = msp::Auth{msp::AuthLink{token}};
    options.track.clear();
    options.records = {"clipboard"};
    visitor_ = std::make_unique<ViewClient>(io_, std::move(options));
    std::optional<std::string> person;
    ASSERT_TRUE(turn([&] { return (person = owner_->link_person()).has_value(); }))
        << "visitor phase " << static_cast<int>(visitor_->phase()) << ", seen "
        << ::testing::PrintToString(visitor_->seen()) << ", people " << owner_->people_text() << "\n"
        << printed();
    person_ = *person;

    // The Hello's subscription is refused: a person watching has no clipboard.
    const auto refused = [&] {
      return std::ranges::any_of(visitor_->seen(), [](const std::string& s) {
        return s.find(R"("track":"clipboard")") != std::string::npos && s.find("rights") != std::string::npos;
      });
    };
    ASSERT_TRUE(turn(refused)) << ::testing::PrintToString(visitor_->seen());
    EXPECT_FALSE(visitor_->records_configs().contains("clipboard"));

    ASSERT_NO_FATAL_FAILURE(run("person.set_level", bm::Map{{"id", bm::Value(person_)},
                                                            {"level", bm::Value("mouse_and_keys")},
                                                            {"per_visit", bm::Value(true)}}));
    ASSERT_NO_FATAL_FAILURE(set_clipboard(true));
    // The answer follows the carried-out rights change: the right is there now,
    // and the visitor asks again as a Player does.
    visitor_->subscribe("clipboard");
    ASSERT_TRUE(turn([&] { return visitor_->records_configs().contains("clipboard"); }))
        << ::testing::PrintToString(visitor_->seen()) << "\n" << printed();
    const std::uint8_t front = 1;
    ASSERT_TRUE(visitor_->send_record("clipboard", kEligibility, std::span(&front, 1)));
  }

  // The visitor sends `item` as item `id`, one chunk record after the other.
  void send_item(const mc::ClipItem& item, std::uint64_t id) {
    mc::ClipOutgoing out{std::make_shared<const mc::ClipItem>(item), id, 0};
    for (;;) {
      const mc::ClipChunk chunk = out.next_chunk();
      ASSERT_TRUE(visitor_->send_record("clipboard", kChunk, chunk.body));
      if (chunk.last) break;
      out.offset = chunk.end;
    }
  }
  // Waits for the host's `Applied` record of item `id`.
  bool applied(std::uint64_t id) {
    std::vector<std::uint8_t> body(8);
    for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return turn([&] { return std::ranges::find(clip_.applied, body) != clip_.applied.end(); });
  }

  boost::asio::io_context io_;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<ViewClient> visitor_;
  std::string person_;
  ClipRecords clip_;
};

// The scratch folder's `copy` file as a test writes it: sequence number, the empty
// flag, the format, the data; moved into place whole.
void write_copy(const entry_test::fs::path& folder, std::uint64_t sequence, mc::ClipFormat format,
                std::string_view data) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(sequence >> (8 * i));
  bytes.push_back('\0');
  bytes.push_back(static_cast<char>(format));
  bytes.append(data);
  std::ofstream(folder / "copy.tmp", std::ios::binary | std::ios::trunc) << bytes;
  entry_test::fs::rename(folder / "copy.tmp", folder / "copy");
}

TEST_F(NativeProgramClipboard, ScratchItemsGoBothWaysForAViewerInFront) {
  const auto scratch = root_ / "scratch";
  entry_test::fs::create_directories(scratch);
  ASSERT_TRUE(start_host({}, {{"BRINDLET_CLIPBOARD_SCRATCH", scratch.string()}})) << printed();
  ASSERT_NO_FATAL_FAILURE(join_with_clipboard());

  // The visitor's item 5: written to `received` whole, then confirmed. Its
  // confirmation also shows the host took the visitor as in front.
  ASSERT_NO_FATAL_FAILURE(send_item(mc::ClipItem{mc::ClipFormat::Text, bytes_of("from the viewer")}, 5));
  ASSERT_TRUE(applied(5)) << printed();
  EXPECT_EQ(slurp_bytes(scratch / "received"), std::string("\x01") + "from the viewer");
  EXPECT_FALSE(entry_test::fs::exists(scratch / "received.pending"));
  EXPECT_EQ(clip_.chunks, 0u) << "the visitor's own item is not sent back";

  // A copy on the host reaches the visitor as item 1 at the next store checks.
  const auto copied = std::chrono::steady_clock::now();
  write_copy(scratch, 1, mc::ClipFormat::Text, "hello");
  ASSERT_TRUE(turn([&] { return !clip_.items.empty(); })) << printed();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied);
  RecordProperty("copy_to_chunk_ms", static_cast<int>(after.count()));
  EXPECT_LT(after, 2000ms) << "a check every 250 ms; the sanitized host on a loaded machine gets some slack";
  EXPECT_EQ(clip_.ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(clip_.items.front(), (mc::ClipItem{mc::ClipFormat::Text, bytes_of("hello")}));

  // The same sequence number again is no copy.
  write_copy(scratch, 1, mc::ClipFormat::Text, "hello again");
  EXPECT_FALSE(turn([&] { return clip_.chunks > 1; }, 1500ms));

  // Without the clipboard switch the visitor's track closes.
  ASSERT_NO_FATAL_FAILURE(set_clipboard(false));
  ASSERT_TRUE(turn([&] { return !visitor_->records_configs().contains("clipboard"); })) << printed();
}

// xclip from the test, against the program's display.
class X11Clip {
 public:
  X11Clip(std::string display, entry_test::fs::path dir) : display_(std::move(display)), dir_(std::move(dir)) {}
  static bool available() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

  // What xclip reads of the clipboard as `type`.
  std::string out(const std::string& type) const {
    const auto file = dir_ / "xclip-out";
    const std::string cmd = "xclip -display " + display_ + " -selection clipboard -o -t " + type + " > " +
                            file.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "<xclip failed>";
    return slurp_bytes(file);
  }
  // xclip takes the clipboard with `bytes` as `type` (it stays behind to serve them).
  bool in(const std::string& type, const std::string& bytes) const {
    const auto file = dir_ / "xclip-in";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const std::string cmd = "xclip -display " + display_ + " -selection clipboard -i -t " + type + " " +
                            file.string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  std::string display_;
  entry_test::fs::path dir_;
};

class NativeProgramX11Clipboard : public NativeProgramClipboard {
 protected:
  void SetUp() override {
    NativeProgramClipboard::SetUp();
    fixture_ = false;
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb, "640x480x24")) GTEST_SKIP() << "no X server for the host's clipboard";
    if (!X11Clip::available()) GTEST_SKIP() << "xclip is not installed";
    xclip_.emplace(xvfb_.display, root_);
  }
  void TearDown() override {
    NativeProgramClipboard::TearDown();
    peer_.reset();
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  std::optional<X11Clip> xclip_;
  std::unique_ptr<mc::PasteboardStore> peer_;
};

// A large item's bytes: zeros and high bytes among them.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4099) % 256);
  return s;
}

TEST_F(NativeProgramX11Clipboard, ItemsGoBothWaysThroughTheSelection) {
  ASSERT_TRUE(start_host({"--input", "real"}, {{"DISPLAY", xvfb_.display}})) << printed();
  ASSERT_NO_FATAL_FAILURE(join_with_clipboard());

  // The visitor's rich item: HTML and its text, both offered by the host.
  const auto rich = *mc::ClipItem::pack_rich(mc::ClipFormat::Html, "rich words", bytes_of("<b>rich</b> words"));
  ASSERT_NO_FATAL_FAILURE(send_item(rich, 5));
  ASSERT_TRUE(applied(5)) << printed();
  EXPECT_EQ(xclip_->out("text/html"), "<b>rich</b> words");
  EXPECT_EQ(xclip_->out("UTF8_STRING"), "rich words");
  // The host's own write is no change: nothing comes back over a few checks.
  EXPECT_FALSE(turn([&] { return clip_.chunks > 0; }, 1500ms));

  // Text another program copies reaches the visitor as text.
  ASSERT_TRUE(xclip_->in("UTF8_STRING", "grüße from xclip"));
  ASSERT_TRUE(turn([&] { return clip_.items.size() == 1; })) << printed();
  EXPECT_EQ(clip_.items[0], (mc::ClipItem{mc::ClipFormat::Text, bytes_of("grüße from xclip")}));

  // An owner offering HTML and text: one rich item.
  auto peer = mc::PasteboardStore::start(xvfb_.display.c_str());
  ASSERT_TRUE(peer) << peer.error();
  peer_ = std::move(*peer);
  const auto offered = *mc::ClipItem::pack_rich(mc::ClipFormat::Html, "plain", bytes_of("<i>plain</i>"));
  ASSERT_TRUE(peer_->write(offered));
  ASSERT_TRUE(turn([&] { return clip_.items.size() == 2; })) << printed();
  EXPECT_EQ(clip_.items[1], offered);
  EXPECT_EQ(clip_.items[1].unpack_rich()->inner, mc::ClipFormat::Html);

  // An owner that marks its offer as a password gives nothing to share; the next
  // ordinary copy is shared as usual.
  {
    brindlet_capture_mac::testing::SelectionOwner concealed(xvfb_.display, "x-kde-passwordManagerHint", "secret");
    EXPECT_FALSE(turn([&] { return clip_.chunks > 2; }, 1500ms)) << "no item for a concealed owner";
  }
  ASSERT_TRUE(xclip_->in("UTF8_STRING", "after the secret"));
  ASSERT_TRUE(turn([&] { return clip_.items.size() == 3; })) << printed();
  EXPECT_EQ(clip_.items[2], (mc::ClipItem{mc::ClipFormat::Text, bytes_of("after the secret")}));
  EXPECT_EQ(clip_.chunks, 3u) << "each item one chunk, the concealed one none";

  // A 16 MiB item from the visitor reads back whole (the host serves it in parts).
  const std::string big = pattern_bytes(mc::max_item);
  ASSERT_NO_FATAL_FAILURE(send_item(mc::ClipItem{mc::ClipFormat::Png, bytes_of(big)}, 6));
  ASSERT_TRUE(applied(6)) << printed();
  const std::string back = xclip_->out("image/png");
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
}

// The Player's clipboard exchange as the visitor's clipboard, on an X display of
// its own: the test carries the exchange's commands and the visitor's clipboard
// records between the two as the Player's net thread does.
TEST_F(NativeProgramX11Clipboard, APlayersCopyReachesTheHostsSelectionAndComesBack) {
  brindlet_capture_mac::testing::Xvfb viewer_x;
  ASSERT_TRUE(viewer_x.start(*brindlet_capture_mac::testing::find_xvfb(), "640x480x24"));
  entry_test::fs::create_directories(root_ / "viewer");
  const X11Clip viewer_clip(viewer_x.display, root_ / "viewer");
  ASSERT_TRUE(start_host({"--input", "real"}, {{"DISPLAY", xvfb_.display}})) << printed();
  ASSERT_NO_FATAL_FAILURE(join_with_clipboard());

  auto [commands, taken] = brindlet_msp_quic::BoundedChannel<brindlet_player::NetCommand>::make(io_.get_executor(), 8);
  brindlet_player::clipboard::Exchange exchange(
      [display = viewer_x.display]() -> std::expected<std::unique_ptr<mc::ClipboardStore>, std::string> {
        auto store = mc::PasteboardStore::start(display.c_str());
        if (!store) return std::unexpected(store.error());
        return std::unique_ptr<mc::ClipboardStore>(std::move(*store));
      });
  bool focused = false;
  std::size_t chunks_out = 0;
  std::size_t chunks_in = 0;
  auto focus_flipped = std::chrono::steady_clock::now();
  // One pass of the Player's main loop, and the net thread's share of it.
  const auto pass = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (auto error = exchange.tick(true, true, focused, commands, now)) ADD_FAILURE() << *error;
    while (auto c = taken.try_recv()) {
      if (auto* r = std::get_if<brindlet_player::NetCommand::ClipboardRecord>(&c->what)) {
        if (r->kind == kChunk) ++chunks_out;
        EXPECT_TRUE(visitor_->send_record("clipboard", r->kind, r->body));
      } else if (auto* sub = std::get_if<brindlet_player::NetCommand::Subscribe>(&c->what)) {
        if (!visitor_->records_configs().contains(sub->subscribe.track)) visitor_->subscribe(sub->subscribe.track);
        exchange.track_opened();
      }
    }
    while (auto r = visitor_->take_record()) {
      if (r->track != "clipboard") continue;
      if (r->record.kind == kChunk) ++chunks_in;
      const auto got = exchange.receive(r->record.kind, r->record.body, "Studio", now);
      EXPECT_EQ(got.error, std::nullopt);
    }
  };
  const auto turn_passes = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return turn_until(nullptr, io_, {&owner_->viewer, visitor_.get()}, [&] {
      pass();
      return done();
    }, limit);
  };
  // Enabled, subscribed, in the back: the viewer's selection as it stands is taken as seen.
  ASSERT_TRUE(turn_passes([&] { return exchange.enabled() && exchange.has_store(); }, 5s));

  // Copied in the viewer's other program: it goes out as the window comes to the
  // front (brought there again and again until the copy has been seen).
  ASSERT_TRUE(viewer_clip.in("UTF8_STRING", "copied beside the Player"));
  ASSERT_TRUE(turn_passes([&] {
    if (chunks_out == 0 && std::chrono::steady_clock::now() - focus_flipped > 300ms) {
      focused = !focused;
      focus_flipped = std::chrono::steady_clock::now();
    }
    return chunks_out > 0 && exchange.idle();  // sent and confirmed
  }, kNativeProgramClipboardLimit)) << printed();
  ASSERT_TRUE(focused);
  EXPECT_EQ(xclip_->out("UTF8_STRING"), "copied beside the Player");

  // Copied on the host: it reaches the viewer's selection.
  ASSERT_TRUE(xclip_->in("UTF8_STRING", "copied on the host"));
  ASSERT_TRUE(turn_passes([&] { return chunks_in > 0 && exchange.idle(); }, kNativeProgramClipboardLimit))
      << printed();
  EXPECT_EQ(viewer_clip.out("UTF8_STRING"), "copied on the host");
}

}  // namespace
}  // namespace brindlet_app_host::test_support
