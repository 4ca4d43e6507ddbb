// brindlet-view-link: gets a view link from a running host the way the owner's
// shell does. It reads the host's launch file (`shell.launch` in its data
// folder), joins the native door as the owner with the shell's proof, opens
// hosting to everyone and sends the model command that copies a link. It
// prints one line: the native door's port, the door certificate's SHA-256 and
// the link's ticket (`<id>.<pin>.<secret>`), separated by spaces, for a
// Player's `--msp-port`, `--cert-sha256` and `BRINDLET_TICKET`.
//
// A tool of the test tree for the main job and end-to-end tests; the ticket is
// a secret and goes only to standard output.
#include "support/shell_proof.hpp"
#include "support/view_client.hpp"

#include <brindlet_model/record.hpp>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace bm = brindlet_model;
namespace ts = brindlet_app_host::test_support;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "brindlet-view-link: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: brindlet-view-link DATA_FOLDER/shell.launch");
  nlohmann::json launch;
  try {
    std::ifstream in(argv[1]);
    launch = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    return fail(std::string(argv[1]) + ": " + e.what());
  }
  if (!launch.contains("native") || !launch.contains("native_cert_sha256") || !launch.contains("secret"))
    return fail(std::string(argv[1]) + ": no native door in the launch file");
  const auto native = launch.at("native").get<std::string>();
  const auto colon = native.rfind(':');
  if (colon == std::string::npos) return fail("native door without a port: " + native);
  const std::string port_text = native.substr(colon + 1);
  const std::string pin = launch.at("native_cert_sha256").get<std::string>();

  boost::asio::io_context io;
  ts::ViewOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(port_text));
  options.pin = pin;
  options.auth.value = ts::shell_auth(launch, 1);
  options.track.clear();
  options.records = {"model.state", "model.commands"};
  options.name = "view link";
  options.report_every.reset();
  ts::ViewClient owner(io, std::move(options));

  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
  const auto turn = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      io.restart();
      io.poll();
      owner.step();
      while (auto r = owner.take_record()) {
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (!decoded) continue;
        if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) answers.insert_or_assign(a->id, *a);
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
  return 0;
}
