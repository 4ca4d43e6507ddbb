/*
 * Checks how a command line, the environment and a signed-in account become the host's options,
 * without starting a host. parse_cli turns the arguments into values, or into an exit status with
 * text for the two outputs. build_host_options then joins those values with the environment and
 * the account, and refuses what does not fit together with one error text. The tests hand it the
 * environment as a reader made by cli_env_of, so the variables it sees there are those of the
 * case. Most tests are tables whose rows run through both steps.
 */
#include "brindlet_app_host/cli.hpp"

#include "brindlet_app_host/entry.hpp"

#include "entry/scratch.hpp"

namespace host = brindlet_app_host;
using namespace entry_test;

namespace {

// The reader holds its own copy of the map, so it may outlive the argument. A name that is absent
// gives nullopt, while one set to "" gives an empty string; several tables below depend on that
// difference.
host::EnvReader cli_env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Cli, NoArgumentsGiveTheDefaults) {
  auto cli = host::parse_cli({});
  ASSERT_TRUE(cli);
  auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, std::nullopt,
                                    std::nullopt, cli_env_of({}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->native_port, 48302);
  EXPECT_EQ(o->wt_port, 48301);
  EXPECT_EQ(o->page_port, 48300);
  EXPECT_EQ(o->input, host::InputMode::real);
  EXPECT_TRUE(o->net_check);
  // Without an address option the host binds to all IPv4 addresses of the computer.
  EXPECT_EQ(o->bind_address.to_string(), "0.0.0.0");
  EXPECT_FALSE(o->relay);
  EXPECT_FALSE(o->clip_server);
  EXPECT_FALSE(o->impairment);
  EXPECT_EQ(o->leave_delay, std::chrono::seconds(60));
  EXPECT_EQ(o->share_retry_delay, std::chrono::seconds(2));
  // The parsed command line keeps the input mode as text; build_host_options gets the mode as an
  // argument of its own, already converted.
  EXPECT_EQ(cli->input, "real");
  EXPECT_EQ(cli->skip_encoders, "");
}

// Both forms of giving a value are mixed in one command line. A flag given twice is no error, and
// the parser takes any text for --skip-encoders.
TEST(Cli, ValuesJoinedOrSeparate) {
  auto cli = host::parse_cli({"--data=/x", "--native-port", "1", "--local", "--advertise=::1",
                              "--skip-encoders", "anything", "--after-panic", "--after-panic"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->data, std::filesystem::path("/x"));
  EXPECT_EQ(cli->native_port, 1);
  EXPECT_TRUE(cli->local);
  EXPECT_TRUE(cli->after_panic);
  EXPECT_EQ(cli->advertise->to_string(), "::1");
}

TEST(Cli, UsageErrorsExitTwo) {
  // Besides unknown names and missing values, the parser itself refuses values of the wrong form:
  // 70000 is above the highest port, 65535, and "1.2.3" is not accepted as an address.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"positional"}, {"--page-port", "70000"}, {"--advertise", "1.2.3"},
      {"--input"}, {"-s"},
      // A flag takes no value, whatever the value says.
      {"--stop=false"}, {"--stop=0"}, {"--speaks=0"}, {"--stop=true"}, {"--stop="},
      {"--local=no"}, {"--help=1"}, {"--data=/d", "--after-panic=false"},
      // An empty joined value is an error, not a request for the next argument.
      {"--data=", "--stop"}, {"--skip-encoders=", "--stop"}, {"--input=", "--stop"},
      {"--page-port=", "1"}, {"--data="},
  };
  for (const auto& args : cases) {
    // The arguments joined into one text, so that a failure in the loop tells which row it was.
    std::string name;
    for (const auto& a : args) name += a + " ";
    auto r = host::parse_cli(args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().status, 2) << name;
    EXPECT_EQ(r.error().out, "") << name;
    EXPECT_FALSE(r.error().err.empty()) << name;
  }
  // These two rows are in the table above, so error() is read only after the loop has shown that
  // they fail.
  EXPECT_NE(host::parse_cli({"--stop=0"}).error().err.find("--stop takes no value"),
            std::string::npos);
  EXPECT_NE(host::parse_cli({"--data=", "--stop"}).error().err.find("--data needs a value"),
            std::string::npos);
  // A value given apart is taken as it is, and "=" inside a joined value stays.
  auto apart = host::parse_cli({"--skip-encoders", "--stop=0", "--server=https://s/?a=b"});
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->skip_encoders, "--stop=0");
  // The text "--stop=0" was used up as the value of --skip-encoders and is not read a second time
  // as a flag.
  EXPECT_FALSE(apart->stop);
  EXPECT_EQ(apart->server, "https://s/?a=b");
  auto v = host::parse_cli({"-V"});
  // A request for the version also arrives as an error of parse_cli, but with status 0 and its
  // text in `out`. A caller must go by the status, not take each error for a failure.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().status, 0);
  EXPECT_EQ(v.error().out, "0.4.3\n");
}

// Runs relay options through both steps: a row names either the exact error text or the host, port
// and token that must come out.
TEST(Cli, RelayOptionTable) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
    std::string host;
    std::uint16_t port = 0;
    std::string token;
  };
  // "[::1]:443" gives the host with its brackets, and ":+80" an empty host and port 80, while a
  // lone "+" or a minus sign is refused. 65535 is the last port taken, 65536 the first refused.
  // With slug and token both missing, the slug is reported; a bad address is reported before a
  // missing token. A token variable set to "" counts as given, and --relay-token wins over the
  // variable.
  const Case cases[] = {
      {{"--relay", "relay.example:443"}, {}, "--relay needs --slug", "", 0, ""},
      {{"--relay", "relay.example:443", "--slug", "s"}, {},
       "--relay needs --relay-token (or BRINDLET_RELAY_TOKEN)", "", 0, ""},
      {{"--relay", "relay.example:443", "--slug", "s"}, {{"BRINDLET_RELAY_TOKEN", ""}}, "",
       "relay.example", 443, ""},
      {{"--relay", "relay.example:443", "--slug", "s", "--relay-token", "t"},
       {{"BRINDLET_RELAY_TOKEN", "env"}}, "", "relay.example", 443, "t"},
      {{"--relay", "[::1]:443", "--slug", "s", "--relay-token", "t"}, {}, "", "[::1]", 443, "t"},
      {{"--relay", ":+80", "--slug", "s", "--relay-token", "t"}, {}, "", "", 80, "t"},
      {{"--relay", "h:", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "h:+", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "h:-1", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "h:65536", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "h:1x", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "host", "--slug", "s"}, {}, "--relay takes host:port", "", 0, ""},
      {{"--relay", "h:65535", "--slug", "s", "--relay-token", "t"}, {}, "", "h", 65535, "t"},
      // Companions without --relay have no effect.
      {{"--slug", "s", "--relay-token", "t"}, {}, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    // The trace reads two arguments, so each row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto cli = host::parse_cli(c.args);
    ASSERT_TRUE(cli);
    auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, std::nullopt,
                                      std::nullopt, cli_env_of(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error(), c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error();
    // Only the row without --relay comes here: its slug and token are parsed, yet the options hold
    // no relay.
    if (!cli->relay) {
      EXPECT_FALSE(o->relay);
      continue;
    }
    ASSERT_TRUE(o->relay);
    EXPECT_EQ(o->relay->host, c.host);
    EXPECT_EQ(o->relay->port, c.port);
    EXPECT_EQ(o->relay->token, c.token);
    // Each accepted row with a relay uses the slug "s", so the table has no column for it.
    EXPECT_EQ(o->relay->slug, "s");
  }
}

TEST(Cli, ChecksRunInOrder) {
  // A bad --impair is reported before a bad --relay; --server-ca before both.
  auto cli = host::parse_cli({"--impair", "loss=x%", "--relay", "nope"});
  // The parser lets both bad values through; it is build_host_options that checks what they say.
  ASSERT_TRUE(cli);
  auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, std::nullopt,
                                    std::nullopt, cli_env_of({}));
  ASSERT_FALSE(o);
  // Both values are bad and one error comes back, so its prefix shows which check ran first.
  EXPECT_TRUE(o.error().starts_with("--impair: ")) << o.error();
  // With --server-ca shown to come before --impair, and --impair before --relay above, the whole
  // order follows.
  cli = host::parse_cli({"--server-ca", "/no/such.pem", "--impair", "x"});
  o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, std::nullopt,
                               std::nullopt, cli_env_of({}));
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().starts_with("--server-ca: ")) << o.error();
}

TEST(Cli, ImpairmentTextIsCheckedAtStart) {
  struct Case {
    std::string text;
    std::string error;  // empty: taken
  };
  // Text after "zarove:" is looked up as the name of a scenario; other text is read as key=value
  // pairs parted by commas. So "loss" fails for its missing "=", and "speed=9" for its unknown
  // key.
  const Case cases[] = {
      {"zarove:loss1", ""},
      {"delay=5ms,loss=4%,burst=3", ""},
      {"zarove:clean", ""},
      {"zarove:nope", "--impair: unknown zarove scenario nope"},
      {"loss", "--impair: expected key=value: loss"},
      {"speed=9", "--impair: unknown impairment speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cli = host::parse_cli({"--impair", c.text});
    ASSERT_TRUE(cli);
    auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, std::nullopt,
                                      std::nullopt, cli_env_of({}));
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error(), c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error();
    ASSERT_TRUE(o->impairment);
    // The options keep the text as it was typed, also when it names a scenario.
    EXPECT_EQ(o->impairment->text, c.text);
  }
}

// The server and the update address share the order flag, then variable, but treat an empty
// variable differently.
TEST(Cli, EnvironmentFallbacks) {
  struct Case {
    std::optional<std::string> flag;
    std::map<std::string, std::string> env;
    std::optional<std::string> server, update;
  };
  // An empty BRINDLET_SERVER counts as not set, while an empty BRINDLET_UPDATE_URL stays an empty
  // string, distinct from nullopt. A flag replaces both addresses. The byte 0xff is not valid
  // UTF-8, and a variable holding it counts as not set.
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt, std::nullopt},
      {std::nullopt, {{"BRINDLET_SERVER", ""}, {"BRINDLET_UPDATE_URL", ""}}, std::nullopt, ""},
      {std::nullopt, {{"BRINDLET_SERVER", "https://s"}, {"BRINDLET_UPDATE_URL", "https://u"}},
       "https://s", "https://u"},
      {"https://flag", {{"BRINDLET_SERVER", "https://s"}, {"BRINDLET_UPDATE_URL", "https://u"}},
       "https://flag", "https://flag"},
      {std::nullopt, {{"BRINDLET_SERVER", "\xff"}, {"BRINDLET_UPDATE_URL", "\xff"}}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::server_from_env(c.flag, cli_env_of(c.env)), c.server);
    EXPECT_EQ(host::update_url_from_env(c.flag, cli_env_of(c.env)), c.update);
  }
  // An account that names a server wins over --server and the environment.
  auto cli = host::parse_cli({"--server", "https://flag"});
  // Account, flag and environment each name a different address, so the result tells which of them
  // was used.
  auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr,
                                    host::Account{"https://account", "acc-1", ""}, std::nullopt,
                                    cli_env_of({{"BRINDLET_SERVER", "https://env"}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sign_in->server, "https://account");
}

// Problem reports go to a service the host was given or signed in to; the
// build's default stays the one offered for signing in, and gets no reports.
TEST(Cli, ReportsGoOnlyToAServerGivenOrSignedInTo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<host::Account> account;
    std::optional<std::string> reports;
  };
  // The last row gives both an account and --server: the reports follow the account, as signing in
  // does.
  const Case cases[] = {
      {"nothing given", {}, {}, std::nullopt, std::nullopt},
      {"an empty BRINDLET_SERVER", {}, {{"BRINDLET_SERVER", ""}}, std::nullopt, std::nullopt},
      {"--server", {"--server", "https://flag"}, {}, std::nullopt, "https://flag"},
      {"BRINDLET_SERVER", {}, {{"BRINDLET_SERVER", "https://env"}}, std::nullopt, "https://env"},
      {"an account", {"--server", "https://flag"}, {}, host::Account{"https://account", "acc-1", ""},
       "https://account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = host::parse_cli(c.args);
    ASSERT_TRUE(cli);
    auto o = host::build_host_options(*cli, "/d", host::InputMode::real, nullptr, c.account, std::nullopt,
                                      cli_env_of(c.env));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->reports_server, c.reports);
    ASSERT_TRUE(o->sign_in);
    ASSERT_TRUE(o->sign_in->server);
    // Where no reports server is expected, signing in must still be offered the default, which
    // shows that the default was there and was kept from the reports.
    if (!c.reports) {
      EXPECT_EQ(*o->sign_in->server, host::server_default(std::nullopt));
    }
  }
}

// With no folder given, the page is sought from the program's path: for app/bin/brindlet that is
// app/Resources/ui, and only if next/watch.html lies in it.
TEST(Cli, PageFolder) {
  fs::path root = make_scratch("brindlet-page");
  fs::path program = root / "app" / "bin" / "brindlet";
  fs::create_directories(root / "app" / "Resources" / "ui");
  EXPECT_EQ(host::page_dir_default(std::nullopt, program), std::nullopt)
      << "Resources/ui without next/watch.html is not the page";
  fs::create_directories(root / "app" / "Resources" / "ui" / "next");
  put(root / "app" / "Resources" / "ui" / "next" / "watch.html", "<html>");
  EXPECT_EQ(host::page_dir_default(std::nullopt, program), root / "app" / "Resources" / "ui");
  // A folder given outright is returned without a look at the disk, even if it does not exist.
  EXPECT_EQ(host::page_dir_default(fs::path("/does/not/exist"), program),
            fs::path("/does/not/exist"));
  // With neither a folder nor a program path there is nothing to search from, and the result is
  // nullopt rather than an error.
  EXPECT_EQ(host::page_dir_default(std::nullopt, std::nullopt), std::nullopt);
  fs::remove_all(root);
}

// The sources are tried in the order --data, BRINDLET_DATA_DIR, XDG_DATA_HOME, HOME.
TEST(Entry, DataFolderChoice) {
  namespace main = brindlet_app_host::main;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // or the error text
  };
  // --data is used as it stands, while BRINDLET_DATA_DIR names a root to which "host" is added:
  // "/b" gives "/b/host". An empty BRINDLET_DATA_DIR and a relative XDG_DATA_HOME are passed over,
  // so both of those rows end below HOME. With no variable at all the result is an error, not a
  // folder guessed from elsewhere.
  const Case cases[] = {
      {{"--data", "/f"}, {{"BRINDLET_DATA_DIR", "/b"}}, "/f"},
      {{}, {{"BRINDLET_DATA_DIR", "/b"}, {"HOME", "/h"}}, "/b/host"},
      {{}, {{"BRINDLET_DATA_DIR", ""}, {"HOME", "/h"}}, "/h/.local/share/brindlet/host"},
      {{}, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/brindlet/host"},
      {{}, {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/brindlet/host"},
      {{}, {}, "no home directory for this user"},
  };
  for (const auto& c : cases) {
    auto cli = host::parse_cli(c.args);
    ASSERT_TRUE(cli);
    auto r = main::data_folder(*cli, cli_env_of(c.env));
    // `want` holds a path or an error text, and whichever came back is compared with it.
    EXPECT_EQ(r ? r->string() : r.error(), c.want);
  }
}

// The names match in lower case only, and an unknown or empty one gives nullopt instead of falling
// back to a mode.
TEST(Entry, InputModes) {
  EXPECT_EQ(host::input_mode_from("real"), host::InputMode::real);
  EXPECT_EQ(host::input_mode_from("log"), host::InputMode::log);
  EXPECT_EQ(host::input_mode_from("off"), host::InputMode::off);
  EXPECT_EQ(host::input_mode_from("LOG"), std::nullopt);
  EXPECT_EQ(host::input_mode_from(""), std::nullopt);
}

}  // namespace
