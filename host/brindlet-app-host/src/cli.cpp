/*
 * Reads the command line and turns it into the options the host runs with. parse_cli checks and
 * parses the arguments into a Cli, or returns a CliExit with the text to print and the exit code.
 * build_host_options then joins that Cli with the account, the vault and the environment.
 * Environment values arrive through the EnvReader passed in, and where a flag and a variable name
 * the same thing the flag wins. Failures in this second step come back as a message, most of them
 * naming the option at fault.
 */
#include "brindlet_app_host/cli.hpp"

#include "brindlet_app_host/account/context.hpp"

#include "brindlet_app_host/files.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace brindlet_app_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* about = "The brindlet host: shares this computer with the people you let in";

// The build's defaults; a channel built for another service sets them.
constexpr const char* build_default_server = "https://brindlet.app";

// CLI11 keeps references to the members bound in the constructor, so a Parser must stay where it
// was built while it parses. Options whose absence matters land in plain strings first; parse_cli
// moves them into the optionals of `cli` afterwards.
struct Parser {
  CLI::App app{about, "brindlet"};
  Cli cli;
  std::string data, page_dir, advertise, impair, relay, relay_cert, relay_ws, slug, relay_token,
      server, server_ca, clip_server, update_url, apply_update;

  Parser() {
    app.set_version_flag("-V,--version", std::string(cli_version));
    app.add_flag("--stop", cli.stop, "Ask the running host of this user to stop, and exit");
    app.add_option("--data", data, "The host's directory (default: this user's application data)")
        ->type_name("DATA");
    app.add_flag("--local", cli.local, "Listen on this computer only (links reach nowhere)");
    app.add_option("--native-port", cli.native_port,
                   "The native door's UDP port when there is no page (with a page it answers on "
                   "the page's port number). The defaults stay clear of the ports the earlier app "
                   "used")
        ->type_name("NATIVE_PORT")
        ->capture_default_str();
    app.add_option("--wt-port", cli.wt_port, "")->type_name("WT_PORT")->capture_default_str();
    app.add_option("--page-port", cli.page_port,
                   "The port of the page browsers open (guests' links point here; the native door "
                   "answers on the same number over UDP)")
        ->type_name("PAGE_PORT")
        ->capture_default_str();
    app.add_option("--page-dir", page_dir,
                   "The directory of that page (default: the interface installed beside this "
                   "program \u2014 `../Resources/ui` in the macOS app, `ui` beside the program on "
                   "Windows \u2014 when it is there; no page without one: links reach nowhere)")
        ->type_name("PAGE_DIR");
    app.add_flag("--fixture", cli.fixture,
                 "Share a test pattern and a tone instead of the screen and the sound (no OS "
                 "permission needed)");
    app.add_flag("--fixture-audio", cli.fixture_audio,
                 "Send a synthetic tone through the real audio pipeline without opening any audio "
                 "device. Video still uses real capture; unlike --fixture this never replaces the "
                 "picture");
    app.add_option("--input", cli.input,
                   "How guests' input reaches this computer: real, log (the whole path, nothing "
                   "injected) or off")
        ->type_name("INPUT")
        ->capture_default_str();
    app.add_flag("--test-sign", cli.test_sign,
                 "Draw the host's own sign as a test window (bottom-right corner, says it closes "
                 "by itself)");
    app.add_flag("--no-netcheck", cli.no_netcheck, "Skip the direct-connection check at start");
    app.add_option("--advertise", advertise,
                   "The address links name instead of this computer's address on its network "
                   "(with --local, 127.0.0.1: links work on this computer only, as in a test run "
                   "that must not open the firewall)")
        ->type_name("ADVERTISE")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // An empty string tells CLI11 the value is accepted, any other text is the error.
              // Since bad addresses stop here, parse_cli can later call the throwing make_address
              // on the same text.
              boost::system::error_code ec;
              (void)boost::asio::ip::make_address(text, ec);
              return ec ? "invalid IP address syntax" : std::string();
            },
            "", "IP address"));
    app.add_option("--impair", impair,
                   "Impair what the WebTransport door sends: `zarove:<scenario>` (clean, "
                   "shallow30, cap10, stall2hz, loss1, loss_burst, jitter, wifi) or a spec "
                   "(`loss=1%,delay=15ms,\u2026`). For measurements; never in a product run")
        ->type_name("IMPAIR");
    app.add_option("--relay", relay,
                   "The relay's QUIC address (`host:port`): with it links reach Anywhere and the "
                   "host keeps a leg attached")
        ->type_name("RELAY");
    app.add_option("--relay-cert-sha256", relay_cert,
                   "Pin the relay's certificate (hex SHA-256) instead of trusting the system's "
                   "roots (a test bench)")
        ->type_name("RELAY_CERT_SHA256");
    app.add_option("--relay-ws", relay_ws,
                   "The relay's TCP binding (`wss://\u2026/api/v2/relay/<slug>`, `ws://` on a "
                   "bench): the legs go there when QUIC gets no answer within a few seconds")
        ->type_name("RELAY_WS");
    app.add_option("--slug", slug,
                   "This computer's slug at the server and the host's sign-in token, which the "
                   "relay checks (the token also from `BRINDLET_RELAY_TOKEN`, so it is not on the "
                   "command line)")
        ->type_name("SLUG");
    app.add_option("--relay-token", relay_token, "")->type_name("RELAY_TOKEN");
    app.add_option("--server", server,
                   "The server this device signs in to (`https://\u2026`, `http://127.0.0.1:\u2026` "
                   "for a local bench), when it is not signed in yet (signed in, `account.json` "
                   "names its own); also `BRINDLET_SERVER`, else the build's `BRINDLET_SERVER` (a "
                   "channel built for a server). Without one this device has no sign-in "
                   "(`device.sign_in` absent: no first run) and only links admit")
        ->type_name("SERVER");
    app.add_option("--server-ca", server_ca,
                   "A PEM file of certificate authorities the server's certificate may chain to "
                   "besides the system's (a self-hosted server with its own authority; local "
                   "proofs over TLS)")
        ->type_name("SERVER_CA");
    app.add_option("--clip-server", clip_server,
                   "A server clip links are made on instead of the account's (a proof); its "
                   "session token comes from the environment (`BRINDLET_SERVER_TOKEN`), never the "
                   "command line")
        ->type_name("CLIP_SERVER");
    app.add_option("--update-url", update_url,
                   "Where updates are served (`https://\u2026/updates`; the channel's manifest is "
                   "`<it>/<channel>/manifest.json`). Default: `BRINDLET_UPDATE_URL` (the "
                   "environment, else the build's). Plain http only to this computer (local "
                   "proofs)")
        ->type_name("UPDATE_URL");
    app.add_option("--apply-update", apply_update,
                   "The macOS applier (docs/updates.md \u00a73): run by the host, from a copy "
                   "outside the app, with the plan it wrote")
        ->type_name("PLAN");
    app.add_flag("--speaks", cli.speaks,
                 "Print what this build speaks (the release script writes it into the manifest) "
                 "and exit");
    app.add_flag("--probe-encoders", cli.probe_encoders,
                 "The host's own encoder probe, in a process of its own "
                 "(`brindlet_app_host::encoders`): one line per step on standard output, the "
                 "answer last, then exit. Never a host (no lock, no doors)");
    app.add_flag("--preflight", cli.preflight,
                 "Print the permissions this new process has (JSON) and exit: the host asks it "
                 "whether a grant needs a reopen (macOS applies some to new processes only). "
                 "Never asks, never a host");
    app.add_option("--skip-encoders", cli.skip_encoders,
                   "The backends that probe leaves out (`nvenc,amf`)")
        ->type_name("SKIP_ENCODERS");
    app.add_flag("--after-panic", cli.after_panic,
                 "Started in place of a host a panic ended (`brindlet_app_host::panics`): wait "
                 "for its lock");
  }

  // CLI11 reads "--flag=value" as a value for a flag ("--stop=false" or
  // "--stop=0" would turn it off), and "--option=" with nothing after the "=" as
  // no value at all, so that the option takes the next argument ("--data=
  // --stop" would name a folder "--stop"). A flag takes no value and a joined
  // value is never empty: both are usage errors, thrown as the parser's own.
  void check_joined_values(const std::vector<std::string>& args) const {
    // Walks the arguments as the parser will, before it does. "--stop=false" splits at index 6
    // into the flag --stop and a value, and is refused; "--data=" has its "=" as the last
    // character, and is refused too.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--") return;  // the rest is positional, and refused as such
      if (!arg.starts_with("--")) continue;
      const std::size_t eq = arg.find('=');
      // Without "=" eq is npos, and substr then yields the whole argument.
      const std::string name = arg.substr(0, eq);
      const CLI::Option* option = app.get_option_no_throw(name);
      if (option == nullptr) continue;  // the parser reports an unknown option
      // A maximum of zero expected items is how a flag is told from an option that takes a value.
      if (option->get_items_expected_max() == 0) {
        if (eq != std::string::npos) throw CLI::ArgumentMismatch(name + " takes no value");
      } else if (eq == std::string::npos) {
        // Without this skip, a value that looks like an option would be checked as one: in "--slug
        // --stop=1" the second argument is the slug's text, not a misused flag.
        ++i;  // the next argument is this option's value, whatever it looks like
      } else if (eq + 1 == arg.size()) {
        throw CLI::ArgumentMismatch(name + " needs a value after \"=\"");
      }
    }
  }

  // Tells an option that was not given from one that was, which the bound string alone can't do.
  // The name must be one registered above, since CLI11 throws for a name it doesn't know.
  template <typename T>
  std::optional<T> given(const char* name, const std::string& value) {
    if (app.count(name) == 0) return std::nullopt;
    return T(value);
  }
};

}  // namespace

// The arguments must not include the program's name: this form of CLI11's parse doesn't strip it,
// and it would be taken for a positional argument.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  Parser p;
  // CLI11 takes a vector of arguments from its back, so the order is turned round;
  // check_joined_values still reads the original order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Stays inside the try, so that its errors are printed and reported just like the parser's
    // own.
    p.check_joined_values(args);
    p.app.parse(reversed);
  } catch (const CLI::Success& e) {
    std::ostringstream out, err;
    p.app.exit(e, out, err);
    return std::unexpected(CliExit{0, out.str(), err.str()});
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    p.app.exit(e, out, err);
    return std::unexpected(CliExit{2, out.str(), err.str()});
  }
  Cli& c = p.cli;
  c.data = p.given<fs::path>("--data", p.data);
  c.page_dir = p.given<fs::path>("--page-dir", p.page_dir);
  if (p.app.count("--advertise") != 0) c.advertise = boost::asio::ip::make_address(p.advertise);
  c.impair = p.given<std::string>("--impair", p.impair);
  c.relay = p.given<std::string>("--relay", p.relay);
  c.relay_cert_sha256 = p.given<std::string>("--relay-cert-sha256", p.relay_cert);
  c.relay_ws = p.given<std::string>("--relay-ws", p.relay_ws);
  c.slug = p.given<std::string>("--slug", p.slug);
  c.relay_token = p.given<std::string>("--relay-token", p.relay_token);
  c.server = p.given<std::string>("--server", p.server);
  c.server_ca = p.given<fs::path>("--server-ca", p.server_ca);
  c.clip_server = p.given<std::string>("--clip-server", p.clip_server);
  c.update_url = p.given<std::string>("--update-url", p.update_url);
  c.apply_update = p.given<fs::path>("--apply-update", p.apply_update);
  return std::move(p.cli);
}

// Builds a fresh Parser, so the defaults shown are those of an untouched Cli and not values from
// the current run.
std::string cli_help() {
  Parser p;
  return p.app.help();
}

// The match is exact and case-sensitive: "log" is a mode, "Log" gives nothing, and the caller must
// handle that.
std::optional<InputMode> input_mode_from(std::string_view text) {
  if (text == "real") return InputMode::real;
  if (text == "log") return InputMode::log;
  if (text == "off") return InputMode::off;
  return std::nullopt;
}

// A variable that is set but empty comes back as an empty string, not as absent; each caller
// decides what that means. The value is copied because a later change to the environment may
// invalidate the pointer getenv returned.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A flag is returned as given. An empty or non-UTF-8 variable counts as not set, so that the
// caller falls back to its default.
std::optional<std::string> server_from_env(const std::optional<std::string>& flag,
                                           const EnvReader& env) {
  if (flag) return flag;
  auto v = env("BRINDLET_SERVER");
  if (v && !v->empty() && files::is_valid_utf8(*v)) return v;
  return std::nullopt;
}

std::string server_default(const std::optional<std::string>& server) {
  return server ? *server : std::string(build_default_server);
}

// Unlike server_from_env, this passes on a variable that is set but empty, so updater_config gets
// a present, empty value rather than none.
std::optional<std::string> update_url_from_env(const std::optional<std::string>& flag,
                                               const EnvReader& env) {
  if (flag) return flag;
  auto v = env("BRINDLET_UPDATE_URL");
  if (v && files::is_valid_utf8(*v)) return v;
  return std::nullopt;
}

// A directory given by flag is returned without looking at the disk. Otherwise it is derived from
// the program's path: Contents/MacOS/brindlet gives the folder Contents/MacOS, then Contents, then
// Contents/Resources/ui.
std::optional<fs::path> page_dir_default(const std::optional<fs::path>& flag,
                                         const std::optional<fs::path>& program) {
  if (flag) return flag;
  if (!program) return std::nullopt;
  fs::path folder = program->parent_path();
  // A bare file name has an empty parent, and a root path is its own parent; neither leads to a
  // folder to search from.
  if (folder.empty() || folder == *program) return std::nullopt;
  fs::path up = folder.parent_path();
  if (up.empty()) return std::nullopt;
  fs::path ui = up / "Resources" / "ui";
  std::error_code ec;
  // The page's own file must exist, not just the folder. With the error code passed in, a path
  // that can't be examined counts as no page instead of throwing.
  if (!fs::is_regular_file(ui / "next" / "watch.html", ec)) return std::nullopt;
  return ui;
}

// cli.relay must be set, since it is dereferenced at once; build_host_options calls this only
// then. The address is checked first, then the slug, then the token, and the first problem is the
// one reported.
std::expected<RelayOptions, std::string> relay_options(const Cli& cli, const EnvReader& env) {
  RelayOptions r;
  const std::string& text = *cli.relay;
  // The last colon splits host from port, so a host may hold colons itself: "[::1]:4433" gives the
  // host "[::1]", brackets kept, and port 4433.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("--relay takes host:port"));
  std::string_view port = std::string_view(text).substr(colon + 1);
  // from_chars accepts no leading plus, so one is removed: "+4433" is port 4433, while "++4433"
  // still fails.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer must reach the end of the text, which refuses "443x"; 70000 parses as an
  // unsigned number and needs the range check, or the cast below would wrap it to 4464.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(std::string("--relay takes host:port"));
  }
  r.host = text.substr(0, colon);
  r.port = static_cast<std::uint16_t>(value);
  r.cert_sha256 = cli.relay_cert_sha256;
  if (!cli.slug) return std::unexpected(std::string("--relay needs --slug"));
  r.slug = *cli.slug;
  // The variable is read only when the flag is missing, and a non-UTF-8 value counts as no token.
  if (cli.relay_token) {
    r.token = *cli.relay_token;
  } else if (auto t = env("BRINDLET_RELAY_TOKEN"); t && files::is_valid_utf8(*t)) {
    r.token = *t;
  } else {
    return std::unexpected(std::string("--relay needs --relay-token (or BRINDLET_RELAY_TOKEN)"));
  }
  r.ws = cli.relay_ws;
  return r;
}

// The input mode comes in already parsed; cli.input is not read here. The vault may be null and
// the account absent, which leaves the host without a sign-in context or with a server chosen from
// the flag, the environment or the build.
std::expected<HostOptions, std::string> build_host_options(
    const Cli& cli, const fs::path& data_folder, InputMode input,
    std::shared_ptr<vault::Vault> vault, std::optional<Account> account,
    const std::optional<fs::path>& program, const EnvReader& env) {
  HostOptions o;
  o.data_folder = data_folder;

  // Read before anything that talks to a server, because both the sign-in state and the clip
  // server get a copy. Without --server-ca it stays at its default.
  http::ExtraRoots roots;
  if (cli.server_ca) {
    auto r = http::read_server_ca(*cli.server_ca);
    if (!r) return std::unexpected("--server-ca: " + r.error());
    roots = std::move(*r);
  }

  const std::optional<std::string> given = server_from_env(cli.server, env);
  // The signed-in account's server wins over the flag and the variable. With neither account nor
  // name, sign-in uses the build's default while reports_server stays empty, so the default is
  // never passed on as a server somebody chose.
  std::string server = account ? account->server : server_default(given);
  o.reports_server = account ? std::optional<std::string>(account->server) : given;
  // The context starts null and is made only when there is a vault, so users of the sign-in state
  // must check it.
  o.sign_in = std::make_shared<SignInState>(SignInState{server, roots, vault, nullptr});
  if (vault) o.sign_in->context = signin::SignInContext::make(server, roots, vault);

  // With --local the host binds to IPv4 loopback, otherwise to every IPv4 interface.
  o.bind_address = cli.local ? boost::asio::ip::address_v4::loopback()
                             : boost::asio::ip::address_v4::any();
  o.page_folder = page_dir_default(cli.page_dir, program);

  if (cli.impair) {
    auto r = impair::parse_specs(*cli.impair);
    if (!r) return std::unexpected("--impair: " + r.error());
    o.impairment = std::move(*r);
  }
  if (cli.clip_server) {
    // A missing or non-UTF-8 token doesn't stop the start, unlike the relay's: the clip server is
    // still set, with an empty token.
    auto token = env("BRINDLET_SERVER_TOKEN");
    if (!token || !files::is_valid_utf8(*token)) token = std::string();
    o.clip_server = ClipServer{*cli.clip_server, roots, *token};
  }
  if (cli.relay) {
    auto r = relay_options(cli, env);
    if (!r) return std::unexpected(r.error());
    o.relay = std::move(*r);
  }
  o.updater = update::updater_config(data_folder, update_url_from_env(cli.update_url, env));

  o.native_port = cli.native_port;
  o.wt_port = cli.wt_port;
  o.page_port = cli.page_port;
  o.fixture = cli.fixture;
  o.fixture_audio = cli.fixture_audio;
  o.input = input;
  o.net_check = !cli.no_netcheck;
  o.advertise = cli.advertise;
  // The vault and the account are moved only here, after the sign-in state has copied the vault
  // and the server names were read from the account; moving either sooner would leave those steps
  // an emptied object.
  o.vault = std::move(vault);
  o.account = std::move(account);
  o.test_sign = cli.test_sign;
  return o;
}

}  // namespace brindlet_app_host
