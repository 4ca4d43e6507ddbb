// brindlet-view-link: gets a view link from a running host the way the owner's
// shell does. It reads the host's launch file (`shell.launch` in its data
// folder), joins the native door as the owner with the shell's proof, opens
// hosting to everyone and sends the model command that copies a link. It
// prints one line: the native door's port, the door certificate's SHA-256 and
// the link's ticket (`<id>.<pin>.<secret>`), separated by spaces, for a
// Player's `--msp-port`, `--cert-sha256` and `BRINDLET_TICKET`.
//
// With `--grant LEVEL` (`point`, `mouse`, `mouse_and_keys`, `full`) it stays
// on as the owner after that line: every person who comes by the link is
// raised to LEVEL for the visit as soon as the host shows them, and the tool
// prints `granted <person id>` once the host has carried it out. It ends when
// its standard input closes, so a test keeps the pipe open while it needs the
// owner there.
//
// With `--watch` it stays on as the owner too, and writes what the owner's
// model shows of the people: `people <count> <id>:<came_by> ...` each time the
// rows change, and `moment <kind> <id>` for each moment the owner is told
// (`person.joined`, `person.left`). Lines `command NAME KEY=VALUE ...` on its
// standard input are sent as model commands (a value in double quotes is
// text, one of digits a number, `true`/`false` a switch, anything else text);
// each is answered with
// `answer NAME ok KEY=VALUE ...` (the answer's plain fields, a space, line end
// or `%` in a text written as `%XX`; never an address, which may carry a
// secret) or `answer NAME refused CODE`.
//
// A tool of the test tree for the main job and end-to-end tests; the ticket is
// a secret and goes only to standard output.
#include "support/shell_proof.hpp"
#include "support/view_client.hpp"

#include <brindlet_model/patch.hpp>
#include <brindlet_model/record.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace bm = brindlet_model;
namespace ts = brindlet_app_host::test_support;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "brindlet-view-link: %s\n", why.c_str());
  return 1;
}

// How a connection ended, for the tool's last line: kind, code and reason.
std::string close_text(const brindlet_msp_quic::quic::CloseInfo& info) {
  using Kind = brindlet_msp_quic::quic::CloseInfo::Kind;
  const char* kind = info.kind == Kind::Transport     ? "transport"
                     : info.kind == Kind::Application ? "application"
                     : info.kind == Kind::Idle        ? "idle"
                     : info.kind == Kind::Reset       ? "reset"
                                                      : "local";
  return std::string(kind) + " " + std::to_string(info.code) + (info.reason.empty() ? "" : " " + info.reason);
}

// True once standard input has closed (or failed): the test is done with us.
bool input_closed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  char buffer[256];
  return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

// Raises every person who came by the link to `level` until standard input
// closes. The owner's view of the `host` domain is opened here. Between passes
// it waits for the host or standard input (`wait`).
template <typename Turn, typename Wait>
int grant_visitors(ts::ViewClient& owner, const Turn& turn, const Wait& wait, const bm::Value& host,
                   std::map<std::uint64_t, bm::ModelRecord::Answer>& answers, const std::string& level) {
  if (!owner.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}))
    return fail("could not open the host domain");
  std::uint64_t next_id = 3;
  std::map<std::uint64_t, std::string> asked;  // command id → person
  std::set<std::string> granted;
  std::set<std::string> pending;
  for (bool first = true;; first = false) {
    if (!first) wait();
    turn([] { return true; }, std::chrono::milliseconds(0));
    if (owner.closed()) return fail("the owner's connection closed: " + close_text(*owner.closed()));
    if (input_closed()) return 0;
    if (const bm::Rows* rows = host.get("people").if_rows()) {
      for (const bm::Row& row : *rows) {
        if (row.value.get("came_by") != bm::Value("link") || granted.contains(row.id) || pending.contains(row.id))
          continue;
        const std::uint64_t id = next_id++;
        if (!owner.send_model("model.commands",
                              bm::ModelRecord::Command{id, "person.set_level",
                                                       bm::Value(bm::Map{{"id", bm::Value(row.id)},
                                                                         {"level", bm::Value(level)},
                                                                         {"per_visit", bm::Value(true)}}),
                                                       {}}))
          return fail("could not send person.set_level");
        asked.emplace(id, row.id);
        pending.insert(row.id);
      }
    }
    for (auto it = asked.begin(); it != asked.end();) {
      const auto answer = answers.find(it->first);
      if (answer == answers.end()) {
        ++it;
        continue;
      }
      if (!answer->second.result) return fail("person.set_level refused: " + answer->second.result.error().code);
      std::cout << "granted " << it->second << std::endl;
      granted.insert(it->second);
      pending.erase(it->second);
      it = asked.erase(it);
    }
  }
}

// Reads what standard input holds now into `buffer`, moving whole lines to
// `lines`; false once it has closed (or failed).
bool read_lines(std::string& buffer, std::vector<std::string>& lines) {
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return true;
    char chunk[512];
    const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  }
}

// A command's argument map from `KEY=VALUE` words.
bm::Value command_args(std::istringstream& words) {
  bm::Map args;
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      args.insert_or_assign(key, bm::Value(value.substr(1, value.size() - 2)));
    } else if (value == "true" || value == "false") {
      args.insert_or_assign(key, bm::Value(value == "true"));
    } else if (!value.empty() && value.size() < 18 && value.find_first_not_of("0123456789") == std::string::npos) {
      args.insert_or_assign(key, bm::Value(static_cast<std::int64_t>(std::stoll(value))));
    } else {
      args.insert_or_assign(key, bm::Value(value));
    }
  }
  return bm::Value(std::move(args));
}

// The answer's plain fields as `KEY=VALUE` words; an address is left out.
std::string answer_fields(const bm::Value& result) {
  std::string text;
  const bm::Map* map = result.if_map();
  if (map == nullptr) return text;
  for (const auto& [key, value] : *map) {
    if (key == "address") continue;
    if (const auto* i = value.if_int()) {
      text += " " + key + "=" + std::to_string(*i);
    } else if (const auto* b = value.if_bool()) {
      text += " " + key + "=" + (*b ? "true" : "false");
    } else if (const auto* t = value.if_text()) {
      // One word each: a space, a line end and the escape itself are written as %XX.
      std::string word;
      for (const char c : *t) {
        if (c == ' ' || c == '\n' || c == '%') {
          char escaped[4];
          std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
          word += escaped;
        } else {
          word += c;
        }
      }
      text += " " + key + "=" + word;
    }
  }
  return text;
}

// The people rows as one line: count, then `id:came_by` in row order.
std::string people_line(const bm::Value& host) {
  std::string ids;
  std::size_t count = 0;
  if (const bm::Rows* rows = host.get("people").if_rows()) {
    for (const bm::Row& row : *rows) {
      const auto came_by = row.value.get("came_by");
      ids += " " + row.id + ":" + (came_by.is_text() ? came_by.as_text() : std::string("?"));
      ++count;
    }
  }
  return "people " + std::to_string(count) + ids;
}

// Stays on as the owner, writing the people rows and the moments the owner
// is told, and sending the commands read from standard input, until it closes.
// Between passes it waits for the host or standard input (`wait`); the people
// line is made again only when the `host` domain changed (`host_changes`).
template <typename Turn, typename Wait>
int watch_people(ts::ViewClient& owner, const Turn& turn, const Wait& wait, const bm::Value& host,
                 const std::uint64_t& host_changes, std::map<std::uint64_t, bm::ModelRecord::Answer>& answers,
                 std::vector<bm::ModelRecord::Moment>& moments) {
  if (!owner.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}))
    return fail("could not open the host domain");
  std::uint64_t next_id = 3;
  std::map<std::uint64_t, std::string> asked;  // command id → its name
  std::string last_people;
  std::uint64_t people_of = 0;  // the `host_changes` the last people line was made at
  std::string buffer;
  for (bool first = true;; first = false) {
    if (!first) wait();
    turn([] { return true; }, std::chrono::milliseconds(0));
    if (owner.closed()) return fail("the owner's connection closed: " + close_text(*owner.closed()));
    std::vector<std::string> lines;
    const bool open = read_lines(buffer, lines);
    for (const std::string& line : lines) {
      std::istringstream words(line);
      std::string verb;
      std::string name;
      if (!(words >> verb >> name) || verb != "command") {
        std::fprintf(stderr, "brindlet-view-link: not a command line\n");
        continue;
      }
      const std::uint64_t id = next_id++;
      if (!owner.send_model("model.commands", bm::ModelRecord::Command{id, name, command_args(words), {}}))
        return fail("could not send " + name);
      asked.emplace(id, name);
    }
    if (!host.is_null() && (last_people.empty() || host_changes != people_of)) {
      people_of = host_changes;
      const std::string people = people_line(host);
      if (people != last_people) {
        std::cout << people << std::endl;
        last_people = people;
      }
    }
    for (const auto& moment : moments) {
      const auto who = moment.data.get("id");
      std::cout << "moment " << moment.kind << ' ' << (who.is_text() ? who.as_text() : std::string("-")) << std::endl;
    }
    moments.clear();
    for (auto it = asked.begin(); it != asked.end();) {
      const auto answer = answers.find(it->first);
      if (answer == answers.end()) {
        ++it;
        continue;
      }
      if (answer->second.result) {
        std::cout << "answer " << it->second << " ok" << answer_fields(*answer->second.result) << std::endl;
      } else {
        std::cout << "answer " << it->second << " refused " << answer->second.result.error().code << std::endl;
      }
      answers.erase(answer);
      it = asked.erase(it);
    }
    if (!open) return 0;
  }
}

}  // namespace

// The shell's proof with a nonce of its own: the host refuses a nonce it has
// seen, and a test may ask for several links from one host. A test that
// replays a proof names the nonce in BRINDLET_VIEW_LINK_NONCE.
static brindlet_msp::AuthShell fresh_shell_auth(const nlohmann::json& launch) {
  std::string nonce;
  if (const char* given = std::getenv("BRINDLET_VIEW_LINK_NONCE"); given != nullptr && *given != '\0') {
    nonce = given;
  } else {
    std::array<std::uint8_t, 16> raw{};
    std::random_device random;
    for (auto& b : raw) b = static_cast<std::uint8_t>(random());
    nonce = brindlet_admission::base64url_encode(raw);
  }
  return ts::shell_auth_with_nonce(launch, nonce);
}

int main(int argc, char** argv) {
  std::string grant;
  std::string launch_path;
  bool watch = false;
  if (argc == 3 && std::string(argv[1]) == "--watch") {
    watch = true;
    launch_path = argv[2];
  } else if (argc == 4 && std::string(argv[1]) == "--grant") {
    grant = argv[2];
    launch_path = argv[3];
  } else if (argc == 2) {
    launch_path = argv[1];
  } else {
    return fail("usage: brindlet-view-link [--grant LEVEL | --watch] DATA_FOLDER/shell.launch");
  }
  nlohmann::json launch;
  try {
    std::ifstream in(launch_path);
    launch = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    return fail(launch_path + ": " + e.what());
  }
  if (!launch.contains("native") || !launch.contains("native_cert_sha256") || !launch.contains("secret"))
    return fail(launch_path + ": no native door in the launch file");
  const auto native = launch.at("native").get<std::string>();
  const auto colon = native.rfind(':');
  if (colon == std::string::npos) return fail("native door without a port: " + native);
  const std::string port_text = native.substr(colon + 1);
  const std::string pin = launch.at("native_cert_sha256").get<std::string>();

  boost::asio::io_context io;
  ts::ViewOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(port_text));
  options.pin = pin;
  options.auth.value = fresh_shell_auth(launch);
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  options.name = "view link";
  options.report_every.reset();
  ts::ViewClient owner(io, std::move(options));

  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
  bm::Value host;  // the `host` domain, followed through its patches once opened
  std::vector<bm::ModelRecord::Moment> moments;  // told to the owner, not yet written (--watch)
  std::uint64_t host_changes = 0;                  // snapshots and patches of `host` taken
  // Standard input on the io_context too (a duplicate: the original is read
  // directly), so that a wait ends at once when the test writes or closes it.
  boost::asio::posix::stream_descriptor input(io);
  bool input_watched = false;
  if (const int fd = ::dup(STDIN_FILENO); fd >= 0) {
    boost::system::error_code ec;
    input.assign(fd, ec);
    if (ec) ::close(fd);
  }
  // Waits until the host's connection has something (a datagram, a timer of
  // its own), standard input can be read, or `limit` passed: the tool sleeps
  // while nothing happens instead of turning the io_context over and over.
  // Without `with_input` standard input is left alone (the link is not got yet).
  const auto wait = [&](std::chrono::steady_clock::duration limit = std::chrono::milliseconds(100),
                        bool with_input = true) {
    if (with_input && input.is_open() && !input_watched) {
      input_watched = true;
      input.async_wait(boost::asio::posix::descriptor_base::wait_read, [&](const boost::system::error_code& ec) {
        input_watched = false;
        // A standard input the reactor cannot watch (a plain file) is read
        // after each wait alone.
        if (ec && ec != boost::asio::error::operation_aborted) {
          boost::system::error_code ignored;
          input.close(ignored);
        }
      });
    }
    // What came before the watch began wakes nobody: look once now.
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (with_input && ::poll(&fd, 1, 0) > 0) return;
    io.restart();
    // Out of work (no socket, no timer left) the io_context returns at once.
    if (io.run_one_for(limit) == 0 && io.stopped()) std::this_thread::sleep_for(limit);
  };
  const auto turn = [&](const std::function<bool()>& done,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      io.restart();
      io.poll();
      owner.step();
      while (auto r = owner.take_record()) {
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (!decoded) continue;
        if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) {
          answers.insert_or_assign(a->id, *a);
        } else if (const auto* s = decoded->get_if<bm::ModelRecord::Snapshot>(); s && s->domain == "host") {
          host = s->value.get();
          ++host_changes;
        } else if (const auto* p = decoded->get_if<bm::ModelRecord::Patch>(); p && p->domain == "host") {
          if (!bm::patch::apply(host, p->ops.get())) host = bm::Value();
          ++host_changes;
        } else if (const auto* m = decoded->get_if<bm::ModelRecord::Moment>(); m && watch) {
          moments.push_back(*m);
        }
      }
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (owner.closed() || now >= end) return false;
      wait(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)), false);
    }
  };
  if (!turn([&] { return owner.records_configs().contains("model.commands"); })) {
    // A refusal at the door comes back as the close's reason: its status and code.
    if (owner.closed() && !owner.closed()->reason.empty())
      return fail("the host refused the owner: " + owner.closed()->reason);
    return fail("the host did not open its model commands to the owner");
  }
  if (!owner.send_model("model.commands",
                        bm::ModelRecord::Command{1, "hosting.set", bm::Value(bm::Map{{"scope", bm::Value("everyone")}}), {}}))
    return fail("could not send hosting.set");
  if (!owner.send_model("model.commands", bm::ModelRecord::Command{2, "link.copy", bm::Value(bm::Map{}), {}}))
    return fail("could not send link.copy");
  if (!turn([&] { return answers.contains(2); })) return fail("the host did not answer link.copy");
  const auto& answer = answers.at(2);
  if (!answer.result) return fail("link.copy refused: " + answer.result.error().code);
  const auto address = answer.result->get("address");
  if (!address.is_text()) return fail("link.copy answered without an address");
  const std::string text = address.as_text();
  const auto slash = text.find("/v/");
  const auto hash = text.find('#');
  if (slash == std::string::npos || hash == std::string::npos || hash < slash)
    return fail("link.copy answered an address of another shape");
  std::string ticket = text.substr(slash + 3);
  ticket[hash - slash - 3] = '.';
  std::cout << port_text << ' ' << pin << ' ' << ticket << std::endl;
  if (watch) return watch_people(owner, turn, wait, host, host_changes, answers, moments);
  if (grant.empty()) return 0;
  return grant_visitors(owner, turn, wait, host, answers, grant);
}
