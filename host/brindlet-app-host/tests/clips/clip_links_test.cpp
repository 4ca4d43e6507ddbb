// Clip links made by the running host: the owner's commands go through the host
// model and the command executor to a stand-in clip server (HTTPS on loopback)
// that keeps what it was sent and answers the link.
#include "http/fake_service.hpp"

#include "brindlet_app_host/clips/links.hpp"
#include "brindlet_app_host/clips/service.hpp"
#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/executor_parts.hpp"

#include <brindlet_model/host/state.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace brindlet_app_host::clips {
namespace {

namespace bm = brindlet_model;
using namespace http_test;

// Both link tests look for this value in two places: the upload test expects it in the
// Authorization header of each request, and both expect it in none of the captured log lines.
constexpr std::string_view kToken = "clip-server-secret-7f3a";
// Plain text is enough here, because the upload test compares the request's body with it and
// nothing plays the clip.
constexpr std::string_view kClipBytes = "....ftypisom-the-clip's-own-bytes";

// A host with one released clip "c1", its model, the executor's clip part over
// the given clip server and the runtime its tasks run on.
class HostClipLinks : public ::testing::Test {
 protected:
  // The clip goes in twice under the id "c1": into the shared store, which has its bytes, and into
  // the host model's list, which the owner's commands and the shown tree work on. The two ids must
  // stay equal for a command on the model to reach the stored bytes.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Logger name, level and message, with no time in front, so a test can compare the start of a
    // line with fixed text such as "rewind warning clip c1: ".
    sink_->set_pattern("%n %l %v");
    log::to("rewind")->sinks().push_back(sink_);

    // No rewind keeper is needed, since the clip is put into the store by hand instead of being
    // cut from a ring.
    shared_ = make_shared_state(nullptr);
    ClipEntry entry;
    entry.bytes = share_bytes(std::vector<std::uint8_t>(kClipBytes.begin(), kClipBytes.end()));
    entry.size = kClipBytes.size();
    entry.released = true;
    shared_->store.clips.emplace("c1", std::move(entry));

    std::lock_guard lock(model_->mutex());
    auto& host = model_->host();
    host.clip_service = std::make_shared<Service>(shared_);
    // The clip list is empty-able as a whole and has to exist before a row can be added through
    // host.clips->mine.
    host.clips.emplace();
    bm::ClipEntry clip;
    clip.id = "c1";
    clip.bytes = static_cast<std::int64_t>(kClipBytes.size());
    host.clips->mine.push_back(clip);
  }
  // The named logger is shared beyond this fixture, so the sink added in SetUp is taken out again
  // by pointer; otherwise each test would leave one more sink behind on it.
  void TearDown() override {
    auto& sinks = log::to("rewind")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  // The executor's clip part over a clip server at `address` trusting `roots`.
  void use_clip_server(const std::string& address, const http::ExtraRoots& roots) {
    http::Client client(address);
    client.set_extra_roots(roots);
    // Well under the 20 seconds that command() lets the tasks run, so a silent server makes the
    // request give up while the runtime is still running.
    client.idle_limit = std::chrono::seconds(5);
    LinkSetup setup;
    setup.clip_server = upload::LinkTarget{std::move(client), std::string(kToken)};
    setup.model = model_;
    // The tasks get io_'s executor, and io_ runs only inside command(), so an upload makes no
    // progress between two commands.
    executor_clips_ = std::make_unique<ExecutorClips>(shared_, std::make_shared<ClipLinks>(std::move(setup)),
                                                      io_.get_executor());
  }

  // Runs an owner's command on the host model, then what it queued through the
  // executor, then the tasks that started until they end.
  std::expected<bm::Value, bm::CommandError> command(std::string_view name, bm::Value args) {
    // The answer is what the model said to the command, not how the upload ended. A share that
    // later fails still answers with a value, so tests look at shown_link() for the outcome.
    std::vector<bm::ProgramCommand> queued;
    std::expected<bm::Value, bm::CommandError> answer;
    {
      // This block ends the lock before the queued commands are executed and the tasks run; the
      // model's mutex is held just for the command and for emptying its queue.
      std::lock_guard lock(model_->mutex());
      bm::Caller owner;
      owner.person = "owner";
      answer = bm::HostState::run_command(model_->core()->program(), owner, name, args, {});
      auto& outcomes = model_->host().outcomes;
      // Copied out and then cleared, so that the next call does not execute the same queued
      // commands again.
      queued.assign(outcomes.begin(), outcomes.end());
      outcomes.clear();
    }
    ProgramModel part(model_, [this] { model_->refresh_model(); });
    executor::Context context;
    context.model = &part;
    context.clips = executor_clips_.get();
    context.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
    for (auto& c : queued) executor::execute(context, std::move(c));
    // An io_context that ran out of work is stopped, and a further run would return at once. The
    // restart is what lets a second command in the same test run its tasks.
    io_.restart();
    // Returns as soon as no work is left; the 20 seconds are the upper limit for a task that
    // hangs.
    io_.run_for(std::chrono::seconds(20));
    return answer;
  }

  // `clips.mine.c1.link` as the host's tree shows it, as JSON text.
  std::string shown_link() {
    // Three misses stay apart in the result: "no clips" when the tree has no rows, "no c1" when
    // the clip's row is gone, and "null" when the row is there without a link.
    std::lock_guard lock(model_->mutex());
    const bm::Value root = model_->core()->program().render_host();
    const auto* rows = root.get("clips").get("mine").if_rows();
    if (rows == nullptr) return "no clips";
    for (const auto& row : *rows) {
      if (row.id == "c1") return json_of(row.value.get("link"));
    }
    return "no c1";
  }

  // Covers just the kinds of value a link is made of: null, text, integer and nested map. Others
  // come out as "?", and text is not escaped, so a quote inside a value would give broken JSON.
  static std::string json_of(const bm::Value& v) {
    if (v.is_null()) return "null";
    if (const auto* t = v.if_text()) return "\"" + *t + "\"";
    if (const auto* i = v.if_int()) return std::to_string(*i);
    if (const auto* m = v.if_map()) {
      std::string out = "{";
      // The text starts as a lone "{", so a size above 1 means an item was already written and a
      // comma is due.
      for (const auto& [key, item] : *m) out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":") + json_of(item);
      return out + "}";
    }
    return "?";
  }

  std::vector<std::string> logged() { return sink_->last_formatted(); }

  std::shared_ptr<ClipsShared> shared_;
  std::shared_ptr<HostModelService> model_ = std::make_shared<HostModelService>();
  // Declared before executor_clips_, which is given its executor. Members go in reverse order, so
  // the clip part is destroyed while the context still exists.
  boost::asio::io_context io_;
  std::unique_ptr<ExecutorClips> executor_clips_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

bm::Value share_args(std::string_view audience) {
  return bm::Value(bm::Map{{"id", bm::Value(std::string("c1"))}, {"audience", bm::Value(std::string(audience))}});
}
bm::Value clip_args() { return bm::Value(bm::Map{{"id", bm::Value(std::string("c1"))}}); }

TEST_F(HostClipLinks, ASharedClipIsUploadedShownAsReadyAndItsLinkTakenDownWithIt) {
  TestCertificate certificate;
  FakeService server(&certificate);
  const auto roots = http::read_server_ca(certificate.cert);
  ASSERT_TRUE(roots.has_value()) << roots.error();
  const std::string origin = fmt::format("https://127.0.0.1:{}", server.port());
  use_clip_server(origin, *roots);

  const std::string url = origin + "/c/k9Lq2";
  // The doubled braces are fmt's way to write a literal brace; the single pair takes the address.
  const std::string body = fmt::format(R"({{"url":"{}","expires_at":1702592000000}})", url);
  // The answer has to be set before the command, because command() returns only after the upload
  // task has ended.
  server.serve_once(fmt::format("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                body.size(), body));
  ASSERT_TRUE(command("clip.share", share_args("friends")).has_value());

  const std::string upload = server.received();
  EXPECT_TRUE(upload.starts_with("POST /api/v2/clips?audience=friends HTTP/1.1\r\n")) << upload;
  EXPECT_NE(upload.find(fmt::format("Authorization: Bearer {}\r\n", kToken)), std::string::npos);
  EXPECT_NE(upload.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_TRUE(upload.ends_with(fmt::format("\r\n\r\n{}", kClipBytes))) << "the server keeps the clip's bytes";

  // The tree tells that the link is ready but does not carry its address; that comes from
  // clip.copy_link below.
  EXPECT_EQ(shown_link(), R"({"audience":"friends","expires_at":1702592000000,"state":"ready","views":0})");
  {
    bm::Caller owner;
    owner.person = "owner";
    std::lock_guard lock(model_->mutex());
    // Run on the model directly, without command(): the model already holds the address and
    // answers with it, so no executor or further server reply is involved.
    const auto copied = bm::HostState::run_command(model_->core()->program(), owner, "clip.copy_link", clip_args(), {});
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied->get("address").if_text(), url);
  }

  // Taking the clip away takes its link down at the server.
  server.serve_once("HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_TRUE(command("clip.remove_my_view", clip_args()).has_value());
  const std::string removal = server.received();
  // The id in the path is the last segment of the address the server gave for the upload,
  // "/c/k9Lq2".
  EXPECT_TRUE(removal.starts_with("DELETE /api/v2/clips/k9Lq2 HTTP/1.1\r\n")) << removal;
  EXPECT_NE(removal.find(fmt::format("Authorization: Bearer {}\r\n", kToken)), std::string::npos);
  EXPECT_EQ(shown_link(), "no c1");
  for (const auto& line : logged()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(HostClipLinks, AnUnreachableServerEndsTheLinkFailedWithNoAddressAndNoToken) {
  std::uint16_t port = 0;
  ::close(page_test::loopback_listener(&port));  // nobody listens there any more
  // No extra roots are needed, as the connection fails before a certificate could be shown.
  use_clip_server(fmt::format("https://127.0.0.1:{}", port), {});

  ASSERT_TRUE(command("clip.share", share_args("link")).has_value());
  // A failed link shows its state as a map with a code in place of the plain text "ready", and has
  // no expiry.
  EXPECT_EQ(shown_link(), R"({"audience":"link","state":{"code":"no_server","kind":"failed"},"views":0})");
  {
    bm::Caller owner;
    owner.person = "owner";
    std::lock_guard lock(model_->mutex());
    const auto copied = bm::HostState::run_command(model_->core()->program(), owner, "clip.copy_link", clip_args(), {});
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().code, "not_ready");
  }
  const auto lines = logged();
  ASSERT_FALSE(lines.empty());
  // The warning must be the last line logged, so a new message after it on this logger would fail
  // the test.
  EXPECT_TRUE(lines.back().starts_with("rewind warning clip c1: link not made: ")) << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(ClipLinkRecords, EachStateWritesTheClipsLinkAndOnlyAReadyOneKeepsAnAddress) {
  using Record = upload::ClipLinkRecord;
  struct Case {
    const char* what;
    Record record;
    bm::ClipLinkStage stage;
    std::optional<std::int64_t> expires_at;
    std::string code;
    std::optional<std::string> address;
  };
  // Each link starts with an expiry of 9000. The upload on its way and the failed one keep it, a
  // ready one replaces it, and a ready one with expiry 0 ends up with none.
  const std::vector<Case> cases{
      {"on its way", Record::on_its_way_for(upload::Audience::private_), bm::ClipLinkStage::Uploading, 9000, "",
       std::nullopt},
      {"ready", Record::ready_at(upload::Audience::friends, "https://s.example/c/n1", 77), bm::ClipLinkStage::Ready, 77,
       "", "https://s.example/c/n1"},
      {"ready without an expiry", Record::ready_at(upload::Audience::link, "https://s.example/c/n2", 0),
       bm::ClipLinkStage::Ready, std::nullopt, "", "https://s.example/c/n2"},
      {"failed", Record::failed_with(upload::Audience::link, "signed_out"), bm::ClipLinkStage::Failed, 9000,
       "signed_out", std::nullopt},
  };
  for (const auto& c : cases) {
    bm::HostState host;
    host.clips.emplace();
    bm::ClipEntry clip;
    clip.id = "c1";
    // A link made before: its views stay, its address goes unless a new one comes.
    clip.link = bm::ClipLinkState{bm::ClipLinkStage::Ready, bm::Audience::Link, 4, 9000, 0, ""};
    host.clips->mine.push_back(clip);
    // An old address is put in first, so that the cases without a new one prove it is removed
    // rather than never written.
    host.clip_links["c1"] = "https://s.example/c/old";
    EXPECT_TRUE(write_link_record(host, "c1", c.record)) << c.what;
    const auto& link = *host.clips->find("c1")->link;
    EXPECT_EQ(link.stage, c.stage) << c.what;
    // The two audiences are different enum types compared by number, so their values have to stay
    // in the same order.
    EXPECT_EQ(static_cast<int>(link.audience), static_cast<int>(c.record.audience)) << c.what;
    EXPECT_EQ(link.views, 4) << c.what;
    EXPECT_EQ(link.expires_at, c.expires_at) << c.what;
    EXPECT_EQ(link.code, c.code) << c.what;
    const auto held = host.clip_links.find("c1");
    // A missing entry is turned into nullopt, which lets one comparison check both presence and
    // text.
    EXPECT_EQ(held == host.clip_links.end() ? std::nullopt : std::optional<std::string>(held->second), c.address)
        << c.what;
    EXPECT_FALSE(write_link_record(host, "gone", c.record)) << "a clip no longer listed: " << c.what;
  }
}

TEST(ClipLinkIds, TheLastPathSegmentOfTheAddressDecoded) {
  // The path is split before it is decoded: "k9%2FLq" gives "k9/Lq", not "Lq". A trailing slash, a
  // query and a fragment are dropped, while a cut-off escape such as "k%2" gives no id at all.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases{
      {"https://s.example/c/k9Lq2", "k9Lq2"},
      {"https://s.example/c/k9Lq2/", "k9Lq2"},
      {"https://s.example/c/k9%2FLq?x=1#y", "k9/Lq"},
      {"https://s.example/", std::nullopt},
      {"https://s.example", std::nullopt},
      {"https://s.example/c/k%2", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [address, id] : cases) EXPECT_EQ(link_id_of(address), id) << address;
}

}  // namespace
}  // namespace brindlet_app_host::clips
