// The device state over a real host model service with the catalogue's domains:
// what it loads from the data folder, the files beside it, and the `device`
// value it publishes.
#include "brindlet_app_host/device/device_state.hpp"

#include "account/log_lines.hpp"
#include "page/page_server_fixture.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/program/model_service.hpp"

#include <brindlet_model/schema.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace app = brindlet_app_host;
namespace dev = brindlet_app_host::device;
namespace bm = brindlet_model;
namespace fs = std::filesystem;

// Built once, on first use, and shared by the tests, so that registering domains and checking
// values go by the same catalogue.
const bm::Catalogue& device_catalogue() {
  static const bm::Catalogue catalogue = bm::schema::catalogue();
  return catalogue;
}

/// Sets an environment variable (or unsets it) for one test, then puts it back.
class DeviceEnvVar {
 public:
  // A null value unsets the variable, while an empty string sets it to empty, which the code under
  // test treats differently. The old value is copied into a string at once, because the pointer
  // from `getenv` need not survive the `setenv` that follows.
  DeviceEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards on the same variable may be nested. Locals are destroyed in reverse order, so each one
  // puts back what it found and the outermost restores the first value.
  ~DeviceEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps while another guard still needs its
  // own value.
  DeviceEnvVar(const DeviceEnvVar&) = delete;
  DeviceEnvVar& operator=(const DeviceEnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty optional means the variable was not set at all, which is put back by unsetting it and
  // not by setting an empty text.
  std::optional<std::string> old_;
};

/// A data root with the host's folder `host` and the Player's `player`, and a
/// model service with every domain of the catalogue registered.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two folders are siblings, because the decoder list is looked for in `player` beside the
    // host's folder.
    fs::create_directories(host_folder());
    fs::create_directories(root_ / "player");
    service_ = std::make_shared<app::HostModelService>();
    for (bm::DomainSpec& spec : bm::schema::domain_specs(device_catalogue(), {})) {
      service_->host().model.register_domain(std::move(spec));
    }
  }
  fs::path host_folder() const { return root_ / "host"; }
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // return. An existing file is replaced, not added to.
  void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  void put_decoders(std::string_view text) { put(root_ / "player" / "decoders.json", text); }

  // Each call makes a vault with its own store in memory, so two contexts in one test share no
  // keys or tokens.
  std::shared_ptr<app::signin::SignInContext> context() {
    auto vault = std::make_shared<app::vault::Vault>("app.brindlet", std::make_shared<app::vault::MemoryStore>());
    return app::signin::SignInContext::make("https://service.test", {}, vault);
  }
  // With no arguments this is a start without a sign-in context. Several calls in one test stand
  // for several starts over the same folder and model.
  std::shared_ptr<dev::DeviceState> load(std::shared_ptr<app::signin::SignInContext> signin = nullptr,
                                         std::optional<app::account::AccountFile> account = std::nullopt) {
    return dev::DeviceState::load(std::move(signin), account, service_, host_folder(), "Studio", [this] { ++restarts_; });
  }

  bm::Value value() const {
    std::lock_guard lock(service_->mutex());
    return *service_->host().model.domain("device")->value;
  }
  // The revision rises with a published change, so tests compare two readings to tell whether
  // something was published.
  std::uint64_t rev() const {
    std::lock_guard lock(service_->mutex());
    return service_->host().model.domain("device")->rev;
  }
  /// The value now, checked against the catalogue's `DeviceRoot`.
  bm::Value conforming_value() const {
    const auto now = value();
    // A mismatch is reported but does not end the test, so the value still comes back and the
    // caller's own checks run too.
    const auto conforms = bm::schema::conforms(device_catalogue(), "DeviceRoot", now);
    EXPECT_TRUE(conforms.has_value()) << (conforms ? "" : conforms.error());
    return now;
  }

  page_test::TempDir temp_;
  fs::path root_ = temp_.path();
  std::shared_ptr<app::HostModelService> service_;
  int restarts_ = 0;
  // No login name unless a test gives one; the Player is looked for where the test says.
  DeviceEnvVar user_{"USER", nullptr};
  // Both guards are members, so they are in place before SetUp and end after the test's own
  // locals. A test can therefore set `USER` on top of them for its own run.
  DeviceEnvVar username_{"USERNAME", nullptr};
};

// The keys come in the order the map gives them, and the tests write their expected lists in that
// order, which is alphabetical.
std::vector<std::string> device_keys(const bm::Value& value) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.as_map()) keys.push_back(key);
  return keys;
}

TEST(DeviceSuggestedName, TakesTheLoginNameWithItsFirstLetterUpperCased) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // The first letter follows Unicode rules, so "ßa" becomes "SSa" with one more letter. `USER` is
  // asked first. A value that is not valid UTF-8 counts as not found and passes the question on to
  // `USERNAME`, but an empty one ends the search with no name.
  const std::vector<Case> cases = {
      {{{"USER", "éclair"}}, "Éclair"},
      {{{"USER", "ßa"}}, "SSa"},
      {{{"USERNAME", "kiosk"}}, "Kiosk"},
      // An empty USER is a name found: USERNAME is not asked.
      {{{"USER", ""}, {"USERNAME", "kiosk"}}, std::nullopt},
      {{{"USER", "\xFF\xFE"}, {"USERNAME", "ana"}}, "Ana"},
      {{{"USER", "\xFF"}, {"USERNAME", "\xC3"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"USER", "1st user"}}, "1st user"},
      {{{"USER", "Ann"}}, "Ann"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so the cases run on a map and leave the real
    // environment alone.
    const auto env = [&c](const char* name) -> std::optional<std::string> {
      if (const auto at = c.env.find(name); at != c.env.end()) return at->second;
      return std::nullopt;
    };
    EXPECT_EQ(dev::suggested_name(env), c.expected) << (c.env.empty() ? "(none)" : c.env.begin()->second);
  }
  EXPECT_EQ(dev::capitalize_first(""), "");
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the escape. Text that starts with an invalid byte is returned unchanged.
  EXPECT_EQ(dev::capitalize_first("\xFF" "abc"), "\xFF" "abc");
  // This one character has an upper case of two, an apostrophe letter and N.
  EXPECT_EQ(dev::capitalize_first("ŉx"), "ʼNx");
}

TEST_F(DeviceFixture, TheCodecListIsTheKnownStringsOfTheArrayInOrder) {
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> expected;
  };
  // Unknown names such as "vp9" are dropped, as are items that are no text and "H264", since case
  // counts. Repeats are kept, so the first list gives hevc, h264, hevc. Text after the closing
  // brace makes the whole file unreadable, and the list is then empty.
  const std::vector<Case> cases = {
      {R"({"codecs":["hevc","vp9","h264","hevc"]})", {"hevc", "h264", "hevc"}},
      {R"({"codecs":["av1",1,null,{"x":"h264"},"H264"],"other":true})", {"av1"}},
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"codecs":"h264"})", {}},
      {R"({"decoders":["h264"]})", {}},
      {R"(["h264"])", {}},
      {R"({"codecs":["h264"]} trailing)", {}},
  };
  for (const auto& c : cases) {
    // Removes the list of the previous case, so that the case without a file really has none.
    fs::remove(root_ / "player" / "decoders.json");
    if (c.file) put_decoders(*c.file);
    EXPECT_EQ(dev::read_decoders(host_folder()), c.expected) << c.file.value_or("(none)");
  }
  // A folder named with a final separator has the same parent.
  put_decoders(R"({"codecs":["h264"]})");
  // Appending an empty name leaves a separator at the end. The plain `parent_path` of such a path
  // is the host folder itself, so the reader must allow for it to reach the sibling `player`.
  EXPECT_EQ(dev::read_decoders(host_folder() / ""), std::vector<std::string>{"h264"});
}

TEST_F(DeviceFixture, WithoutASignInContextTheValueHasItsThreeKeysOnly) {
  // Everything that could fill `sign_in` is there: a signed-out record, an account file and an
  // account handed to `load`. The key must still be absent, because there is no context to sign in
  // with.
  put(host_folder() / "signed-out.json", R"({"account":"123456","why":"revoked"})");
  put(host_folder() / "account.json", "{}");
  auto device = load(nullptr, app::account::AccountFile{"https://s", "123456", ""});
  dev::read_signed_out(*device);
  const auto now = conforming_value();
  EXPECT_EQ(device_keys(now), (std::vector<std::string>{"can_show", "player_installed", "watching"}));
  // Auto bandwidth: eight watching keys.
  EXPECT_EQ(device_keys(now.as_map().at("watching")),
            (std::vector<std::string>{"codec", "let_go_with", "other_screen_shapes", "resolution", "send_microphone",
                                      "show_stats", "start_full_screen", "system_keys"}));
  // With no decoder file the list is published empty; the key itself does not go away.
  EXPECT_EQ(now.as_map().at("can_show"), bm::Value(bm::Map{{"codecs", bm::Value(bm::List{})}}));
}

TEST_F(DeviceFixture, ASignInWithNothingKnownIsAnEmptyMapAndTheFactsFillIt) {
  auto device = load(context());
  EXPECT_EQ(conforming_value().as_map().at("sign_in"), bm::Value(bm::Map{}));
  // The name given to `load` is handed on to the sign-in context.
  EXPECT_EQ(device->signin()->device_name(), "Studio");

  {
    // Changing the fields publishes nothing by itself, and the lock has to end before the next
    // call, which reads them.
    auto fields = device->lock();
    fields->account = "123456";
    fields->linking = dev::Linking{"654321", {"amber", "otter"}, "waiting", 1700000000000};
    fields->watching.bandwidth_kbps = 2000;
  }
  // This one call publishes the whole state, so the account, the linking and the bandwidth set
  // above appear together with the time.
  device->set_joins_at(1800000000000);
  const auto now = conforming_value();
  const auto& sign_in = now.as_map().at("sign_in");
  EXPECT_EQ(device_keys(sign_in), (std::vector<std::string>{"account", "joins_at", "linking"}));
  EXPECT_EQ(sign_in.as_map().at("joins_at"), bm::Value(1800000000000));
  EXPECT_EQ(sign_in.as_map().at("linking"),
            bm::Value(bm::Map{{"account", "654321"},
                              {"words", bm::Value(bm::List{bm::Value("amber"), bm::Value("otter")})},
                              {"expires_at", 1700000000000},
                              {"state", "waiting"}}));
  EXPECT_EQ(now.as_map().at("watching").as_map().at("bandwidth_kbps"), bm::Value(2000));
}

TEST_F(DeviceFixture, StartTakesTheAccountTheLoginNameAndTheFiles) {
  // Set on top of the fixture's guard, which had removed the variable, and before `load`, which
  // asks for it.
  DeviceEnvVar user("USER", "éclair");
  put(host_folder() / "watching.json", R"({"codec":"av1","show_stats":true})");
  put_decoders(R"({"codecs":["h264"]})");
  auto device = load(context(), app::account::AccountFile{"https://s", "123456", "c-1"});
  const auto now = conforming_value();
  // The account comes from the argument of `load`, as no account file is written here. Nothing was
  // lost and no link is pending, so those keys are absent.
  EXPECT_EQ(now.as_map().at("sign_in"),
            bm::Value(bm::Map{{"account", "123456"}, {"suggested_name", "Éclair"}}));
  // A saved codec stays after the start, though the Player shows only H.264.
  EXPECT_EQ(now.as_map().at("watching").as_map().at("codec"), bm::Value("av1"));
  EXPECT_EQ(now.as_map().at("watching").as_map().at("show_stats"), bm::Value(true));
  EXPECT_EQ(now.as_map().at("can_show"), bm::Value(bm::Map{{"codecs", bm::Value(bm::List{bm::Value("h264")})}}));
  // Passes the call on to the callback given to `load`, which here only counts.
  device->restart();
  EXPECT_EQ(restarts_, 1);
}

TEST_F(DeviceFixture, AMalformedWatchingFileWarnsOnceAndGivesTheDefaults) {
  // Capturing must start before `load`, since the warning is written while the file is read.
  account_test::LogLines lines("device");
  // The resolution alone would be fine, but the repeated `codec` makes the whole file malformed,
  // so the resolution is dropped with the rest.
  put(host_folder() / "watching.json", R"({"resolution":"1080","codec":"h264","codec":"hevc"})");
  auto device = load();
  EXPECT_EQ(device->lock()->watching, dev::Watching{});
  const auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "warning watching.json could not be read (duplicate key `codec`): the defaults");
}

TEST_F(DeviceFixture, ASignedOutRecordShowsInTheOneStartThatFollows) {
  const fs::path record = host_folder() / "signed-out.json";
  put(record, R"({"account":null,"why":"expired"})");
  {
    // The block ends this first start. Its record is deleted as it is read, so the second start
    // below finds nothing and shows no loss.
    auto device = load(context());
    dev::read_signed_out(*device);
    EXPECT_FALSE(fs::exists(record));
    // The account in the record is null, so only the reason is published and `lost_account` is
    // left out.
    EXPECT_EQ(conforming_value().as_map().at("sign_in"), bm::Value(bm::Map{{"lost", "expired"}}));
  }
  auto next = load(context());
  dev::read_signed_out(*next);
  EXPECT_EQ(conforming_value().as_map().at("sign_in"), bm::Value(bm::Map{}));

  // The state is already loaded this time. Reading the record also publishes what it holds, with
  // no separate `publish` call.
  put(record, R"({"account":"123456","why":"device_removed"})");
  dev::read_signed_out(*next);
  EXPECT_EQ(conforming_value().as_map().at("sign_in"),
            bm::Value(bm::Map{{"lost", "device_removed"}, {"lost_account", "123456"}}));
}

TEST_F(DeviceFixture, AMalformedSignedOutRecordIsDeletedAndRecordsNothing) {
  const fs::path record = host_folder() / "signed-out.json";
  // Text after a complete object, an object that is not closed, and a repeated key. Each makes the
  // record unreadable as a whole, so the reason in the first one is not used either.
  for (std::string_view text : {R"({"account":"1","why":"expired"} x)", "{", R"({"why":1,"why":2})"}) {
    put(record, text);
    auto device = load(context());
    // Taken after `load`, which may publish by itself; from here on the revision must stand still.
    const auto before = rev();
    dev::read_signed_out(*device);
    EXPECT_FALSE(fs::exists(record)) << text;
    EXPECT_EQ(rev(), before) << text;
    EXPECT_FALSE(device->lock()->lost) << text;
  }
  // JSON of another shape is read, and records what it has.
  put(record, R"(["expired"])");
  // An array is valid JSON but has no reason to offer. The record is used up all the same, so it
  // is not read again at the next start.
  auto device = load(context());
  dev::read_signed_out(*device);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(device->lock()->lost);
}

TEST(DeviceSignedOutText, IsCompactWithAccountThenWhy) {
  EXPECT_EQ(dev::signed_out_text({"123456", "expired"}), R"({"account":"123456","why":"expired"})");
  EXPECT_EQ(dev::signed_out_text({std::nullopt, "account_deleted"}), R"({"account":null,"why":"account_deleted"})");
  // Written with the account first and read back into a struct that has the reason first, so the
  // two values change places in the comparison.
  EXPECT_EQ(dev::signed_out_from_text(dev::signed_out_text({"1", "revoked"})), (dev::SignedOut{"revoked", "1"}));
}

TEST_F(DeviceFixture, PublishingWithoutAChangeRaisesNoRevision) {
  auto device = load(context());
  const auto first = rev();
  // Loading has already published once, so the counts below are measured from here and not from
  // zero.
  EXPECT_GE(first, 1u);
  device->publish();
  device->publish();
  EXPECT_EQ(rev(), first);
  device->set_joins_at(5);
  EXPECT_EQ(rev(), first + 1);
  // The same time again leaves the value as it was, so the revision stays.
  device->set_joins_at(5);
  EXPECT_EQ(rev(), first + 1);
  // Taking the time away is a change like setting it: the revision rises to first + 2 and the key
  // disappears from the map.
  device->set_joins_at(std::nullopt);
  EXPECT_EQ(rev(), first + 2);
  EXPECT_FALSE(conforming_value().as_map().at("sign_in").as_map().contains("joins_at"));
}

TEST_F(DeviceFixture, ThePlayerIsTheRegularFileTheEnvironmentOrTheHostsFolderNames) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin / "folder");
  put(bin / "brindlet-player", "#!");
  put(bin / "brindlet", "#!");
  // A link counts as what it points to: this one leads to a regular file and is accepted, the
  // dangling one leads nowhere.
  fs::create_symlink(bin / "brindlet-player", bin / "linked-player");
  fs::create_symlink(bin / "missing", bin / "dangling");
  const auto host = std::optional<fs::path>(bin / "brindlet");
  // With nothing named by the environment, the Player is looked for as `brindlet-player` in the
  // folder of the host's own program.
  EXPECT_TRUE(dev::player_installed(std::nullopt, host));
  EXPECT_TRUE(dev::player_installed((bin / "linked-player").string(), host));
  // A folder, a missing file or a dangling link is no Player, even with one beside the host.
  EXPECT_FALSE(dev::player_installed((bin / "folder").string(), host));
  EXPECT_FALSE(dev::player_installed((bin / "dangling").string(), host));
  // An empty text is still a name given, so the file beside the host is not tried.
  EXPECT_FALSE(dev::player_installed(std::string(), host));
  EXPECT_FALSE(dev::player_installed(std::nullopt, std::nullopt));
  // A bare program name has no folder to look in, so no Player is found.
  EXPECT_FALSE(dev::player_installed(std::nullopt, fs::path("brindlet")));
  EXPECT_FALSE(dev::player_installed(std::nullopt, root_ / "player" / "brindlet"));

  // The published value follows the environment at each publication.
  DeviceEnvVar player("BRINDLET_PLAYER_BIN", (bin / "brindlet-player").c_str());
  auto device = load();
  EXPECT_EQ(conforming_value().as_map().at("player_installed"), bm::Value(true));
  // The second guard replaces the value of the first while the device state lives on. It is
  // declared later, so it is undone first and the variable ends as it began.
  DeviceEnvVar folder("BRINDLET_PLAYER_BIN", (bin / "folder").c_str());
  device->publish();
  EXPECT_EQ(conforming_value().as_map().at("player_installed"), bm::Value(false));
}

TEST_F(DeviceFixture, TheDecoderWatchRereadsEveryFiveSecondsAndPublishesChangesOnly) {
  put_decoders(R"({"codecs":["h264"]})");
  auto device = load();
  const auto start = rev();
  std::vector<std::chrono::milliseconds> waits;
  // Traced through the five waits: nothing has been read at the first; after the second and third
  // the list is the same, with only a space added to the file; adding hevc then raises the
  // revision by one, and swapping the two codecs by one more, since order counts.
  std::vector<std::uint64_t> revs_seen;
  // Each wait stands for five seconds in which the Player may rewrite its list.
  const std::vector<std::function<void()>> between = {
      [] {},
      [this] { put_decoders(R"({"codecs": ["h264"]})"); },
      [this] { put_decoders(R"({"codecs":["h264","hevc"]})"); },
      [this] { put_decoders(R"({"codecs":["hevc","h264"]})"); },
  };
  // Takes the place of a real timer, so the test does not wait. It notes the wait and the
  // revision, then changes the file as the Player might, and returns true to go on or false to end
  // the watch.
  dev::WatchSleep sleep = [&](std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
    waits.push_back(wait);
    revs_seen.push_back(rev());
    // The current wait is already counted, so four steps are played in waits one to four and the
    // fifth stops the loop. The index below is one less for the same reason.
    if (waits.size() > between.size()) co_return false;
    between[waits.size() - 1]();
    co_return true;
  };
  // The sleep refers to locals of this test. `run` returns once the watch has ended and no work is
  // left, so the coroutine does not outlive them.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, dev::watch_decoders(device, sleep), boost::asio::detached);
  io.run();
  ASSERT_EQ(waits.size(), between.size() + 1);
  for (const auto wait : waits) EXPECT_EQ(wait, std::chrono::milliseconds(5000));
  // Nothing is read before the first wait; the same list rewritten publishes nothing.
  EXPECT_EQ(revs_seen, (std::vector<std::uint64_t>{start, start, start, start + 1, start + 2}));
  EXPECT_EQ(conforming_value().as_map().at("can_show"),
            bm::Value(bm::Map{{"codecs", bm::Value(bm::List{bm::Value("hevc"), bm::Value("h264")})}}));
}

}  // namespace
