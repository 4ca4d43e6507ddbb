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
// A tool of the test tree for the main job and end-to-end tests; the ticket is
// a secret and goes only to standard output.
#include "support/shell_proof.hpp"
#include "support/view_client.hpp"

#include <brindlet_model/patch.hpp>
#include <brindlet_model/record.hpp>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <random>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace bm = brindlet_model;
namespace ts = brindlet_app_host::test_support;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "brindlet-view-link: %s\n", why.c_str());
  return 1;
}

// True once standard input has closed (or failed): the test is done with us.
bool input_closed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  char buffer[256];
  return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

// Raises every person who came by the link to `level` until standard input
// closes. The owner's view of the `host` domain is opened here.
template <typename Turn>
int grant_visitors(ts::ViewClient& owner, const Turn& turn, const bm::Value& host,
                   std::map<std::uint64_t, bm::ModelRecord::Answer>& answers, const std::string& level) {
  if (!owner.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false}))
    return fail("could not open the host domain");
  std::uint64_t next_id = 3;
  std::map<std::uint64_t, std::string> asked;  // command id → person
  std::set<std::string> granted;
  std::set<std::string> pending;
  for (;;) {
    turn([] { return true; }, std::chrono::milliseconds(20));
    if (owner.closed()) return fail("the host closed the owner's connection");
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

}  // namespace

// The shell's proof with a nonce of its own: the host refuses a nonce it has
// seen, and a test may ask for several links from one host.
static brindlet_msp::AuthShell fresh_shell_auth(const nlohmann::json& launch) {
  std::array<std::uint8_t, 16> raw{};
  std::random_device random;
  for (auto& b : raw) b = static_cast<std::uint8_t>(random());
  const std::string nonce = brindlet_admission::base64url_encode(raw);
  const auto secret = brindlet_admission::base64url_decode(launch.at("secret").get<std::string>());
  std::array<std::uint8_t, 32> key{};
  if (secret && secret->size() == key.size()) std::copy(secret->begin(), secret->end(), key.begin());
  const auto instance = launch.at("instance").get<std::string>();
  const auto tag = brindlet_admission::shell::tag(key, instance, nonce, launch.at("cert_sha256").get<std::string>());
  return brindlet_msp::AuthShell{instance, nonce, brindlet_admission::base64url_encode(tag)};
}

int main(int argc, char** argv) {
  std::string grant;
  std::string launch_path;
  if (argc == 4 && std::string(argv[1]) == "--grant") {
    grant = argv[2];
    launch_path = argv[3];
  } else if (argc == 2) {
    launch_path = argv[1];
  } else {
    return fail("usage: brindlet-view-link [--grant LEVEL] DATA_FOLDER/shell.launch");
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
        } else if (const auto* p = decoded->get_if<bm::ModelRecord::Patch>(); p && p->domain == "host") {
          if (!bm::patch::apply(host, p->ops.get())) host = bm::Value();
        }
      }
      if (done()) return true;
      if (owner.closed() || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  if (!turn([&] { return owner.records_configs().contains("model.commands"); }))
    return fail("the host did not open its model commands to the owner");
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
  if (grant.empty()) return 0;
  return grant_visitors(owner, turn, host, answers, grant);
}
