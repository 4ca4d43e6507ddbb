// A browser watches the running host: the built `brindlet` with its test
// picture, and headless Chromium opening the viewer page from the shell's web
// view origin. The page joins the WebTransport door with the shell's proof
// made from the launch file, reads its Welcome and track configuration, counts
// the main tier's video datagrams, and sees the host close its session when
// the host is told to stop.
#include "support/browser_pages.hpp"
#include "support/kept_link.hpp"
#include "e2e/native_host.hpp"

#include <brindlet_model/record.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <thread>

namespace {

class BrowserWatchTest : public browser_test::BrowserHostTest {
 protected:
  // Waits until `done` holds for the one page's latest report; gives it.
  nlohmann::json page_when(const std::function<bool(const nlohmann::json&)>& done) {
    return pages_when(1, done)[0];
  }
};

TEST_F(BrowserWatchTest, APageFromTheShellOriginJoinsAsTheOwnerAndSeesTheCloseWhenTheHostStops) {
  open_pages(shell_hellos(1));

  const auto joined = page_when([](const nlohmann::json& r) {
    return r["phase"] != "connecting" && r["tracks"].contains("video.main");
  });
  ASSERT_EQ(joined.value("phase", ""), "joined") << joined.dump() << browsers_->notes() << host_->err();
  EXPECT_EQ(joined["welcome"].value("role", ""), "owner") << joined.dump();
  EXPECT_EQ(joined["welcome"].value("media", ""), "datagram") << joined.dump();
  EXPECT_TRUE(joined["welcome"].contains("visit")) << joined.dump();

  // Datagrams both ways: the page's clock probes are answered.
  const auto probed = page_when([](const nlohmann::json& r) { return r.value("clock_replies", 0) >= 2; });
  EXPECT_GE(probed.value("clock_replies", 0), 2) << probed.dump();

  // Pictures: the main tier's video datagrams arrive, and for a few seconds
  // more they keep coming with their frame field rising.
  const auto first = page_when([](const nlohmann::json& r) { return browser_test::datagrams_of(r, "video.main") > 0; });
  const auto at_first = browser_test::datagrams_of(first, "video.main");
  ASSERT_GT(at_first, 0u) << first.dump() << host_->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto later = page_when([&](const nlohmann::json& r) {
    return browser_test::datagrams_of(r, "video.main") > at_first;
  });
  const auto at_later = browser_test::datagrams_of(later, "video.main");
  EXPECT_GT(at_later, at_first) << later.dump();
  EXPECT_GT(browser_test::frame_of(later, "video.main"), browser_test::frame_of(first, "video.main")) << later.dump();
  std::cout << "the page counted " << at_later << " video datagrams of the main tier\n";

  // The host stops: the page reads the close frame with code 2 and its
  // session ends; the host says so and exits 0.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const auto ended = page_when([](const nlohmann::json& r) { return r["phase"] == "ended"; });
  EXPECT_EQ(ended.value("phase", ""), "ended") << ended.dump() << browsers_->notes();
  EXPECT_EQ(ended["close_code"], 2) << ended.dump();
  EXPECT_EQ(ended["control_end"], "end of stream") << "the close frame ends an orderly stream: " << ended.dump();
  ASSERT_EQ(host_->wait(kLimit), 0) << host_->err();
  EXPECT_TRUE(host_->out().ends_with("{\"event\":\"stopped\"}\n")) << host_->out();
}

TEST_F(BrowserWatchTest, APageFromAnotherOriginIsRefusedEvenWithTheShellProof) {
  // The proof is good, but only the shell's own views may present it.
  open_pages(shell_hellos(1), "https://elsewhere.localhost");
  const auto refused = page_when([](const nlohmann::json& r) { return !r["refused"].is_null(); });
  ASSERT_TRUE(refused["refused"].is_string()) << refused.dump() << browsers_->notes();
  const auto refusal = nlohmann::json::parse(refused["refused"].get<std::string>(), nullptr, false);
  EXPECT_EQ(refusal.value("error", ""), "not_our_shell") << refused.dump();
  EXPECT_TRUE(refused["welcome"].is_null()) << refused.dump();
}

// A view link the host kept over a restart (restart.json) admits a page: the
// pasted link's token (id, this computer's pin, secret) joins Chromium as a
// guest of the link, not as the owner.
class BrowserLinkTest : public browser_test::BrowserHostTest {
 protected:
  static constexpr std::string_view kLinkId = "AAAAAAAAAAQ";
  const std::string secret_ = std::string(31, 'k') + "A";

  void before_start(const std::filesystem::path& data) override {
    const auto record = brindlet_app_host::test_support::restart_record_with_link(std::string(kLinkId), secret_);
    ASSERT_TRUE(record);
    std::filesystem::create_directories(data);
    std::ofstream(data / "restart.json", std::ios::binary) << *record;
  }
};

TEST_F(BrowserLinkTest, ALinkKeptOverARestartAdmitsAPage) {
  const std::string pin = launch_.at("native_cert_sha256").get<std::string>().substr(0, 16);
  const brindlet_msp::Auth link{brindlet_msp::AuthLink{std::string(kLinkId) + "." + pin + "." + secret_}};
  open_pages({browser_test::page_hello(link)});
  const auto joined = pages_when(1, [](const nlohmann::json& r) { return r["phase"] != "connecting"; })[0];
  ASSERT_EQ(joined.value("phase", ""), "joined") << joined.dump() << browsers_->notes() << host_->err();
  EXPECT_NE(joined["welcome"].value("role", ""), "owner") << joined.dump();
  EXPECT_TRUE(joined["welcome"].contains("visit")) << joined.dump();
}


// A link the owner copies through the host's model admits a page: the owner's
// native client opens hosting to everyone and runs `link.copy`; the pasted
// link's token joins Chromium as a guest of the link.
TEST_F(BrowserWatchTest, ALinkCopiedThroughTheModelAdmitsAPage) {
  namespace bm = brindlet_model;
  namespace ts = brindlet_app_host::test_support;
  boost::asio::io_context io;
  ts::ViewOptions options;
  const auto native = launch_.at("native").get<std::string>();
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
  options.pin = launch_.at("native_cert_sha256").get<std::string>();
  options.auth.value = ts::shell_auth(launch_, 9);
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  ts::ViewClient owner(io, std::move(options));
  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
  const auto turn = [&](const std::function<bool()>& done) {
    return ts::turn_until(nullptr, io, {&owner}, [&] {
      while (auto r = owner.take_record()) {
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (!decoded) continue;
        if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) answers.insert_or_assign(a->id, *a);
      }
      return done() || owner.closed().has_value();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
  };
  ASSERT_TRUE(turn([&] { return owner.records_configs().contains("model.commands"); })) << host_->err();
  ASSERT_TRUE(owner.send_model("model.commands", bm::ModelRecord::Command{
                                                     1, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}), {}}));
  ASSERT_TRUE(owner.send_model("model.commands", bm::ModelRecord::Command{2, "link.copy", bm::Value(bm::Map{}), {}}));
  ASSERT_TRUE(turn([&] { return answers.contains(2); })) << host_->err();
  ASSERT_TRUE(answers.at(2).result.has_value()) << answers.at(2).result.error().code;
  const auto& address = answers.at(2).result->get("address");
  ASSERT_TRUE(address.is_text());
  std::string token = address.as_text().substr(address.as_text().find("/v/") + 3);
  ASSERT_NE(token.find('#'), std::string::npos) << address.as_text();
  token[token.find('#')] = '.';

  open_pages({browser_test::page_hello(brindlet_msp::Auth{brindlet_msp::AuthLink{token}})});
  const auto joined = pages_when(1, [](const nlohmann::json& r) { return r["phase"] != "connecting"; })[0];
  ASSERT_EQ(joined.value("phase", ""), "joined") << joined.dump() << browsers_->notes() << host_->err();
  EXPECT_NE(joined["welcome"].value("role", ""), "owner") << joined.dump();
}

}  // namespace
