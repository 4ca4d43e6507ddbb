// Feeds the Player's clipboard exchange, taking part on a session, any sequence of
// host records. Input: records of kind u8, body length u16 LE, milliseconds since
// the previous record u8, then the body; kind 0 instead turns the window's focus
// over (the body is skipped). Nothing may crash; an item written to the store has 1
// to 16 MiB; a rejected record writes nothing; notices and errors are the fixed
// texts, never the record's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_player/clipboard.hpp"

namespace {

namespace mc = brindlet_media::clipboard;
using brindlet_player::NetCommand;

struct CountingStore final : mc::ClipboardStore {
  std::expected<bool, std::string> changed() override { return false; }
  std::expected<std::optional<mc::ClipItem>, std::string> read() override { return std::nullopt; }
  std::expected<void, std::string> write(mc::ClipItem item) override {
    if (item.data.empty() || item.data.size() > mc::max_item) __builtin_trap();
    ++*writes;
    return {};
  }
  std::shared_ptr<int> writes = std::make_shared<int>(0);
};

bool fixed_error(const std::string& e) {
  static const std::string rejected = "Clipboard record rejected: ";
  if (e == brindlet_player::clipboard::unavailable_text) return true;
  if (e.rfind(rejected, 0) != 0) return false;
  const std::string reason = e.substr(rejected.size());
  for (auto r : {mc::ClipReject::Malformed, mc::ClipReject::Format, mc::ClipReject::Size, mc::ClipReject::Rate,
                 mc::ClipReject::Stale, mc::ClipReject::Order})
    if (reason == mc::reject_name(r)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_msp_quic::BoundedChannel<NetCommand>::make(io.get_executor(), 1'000'000);
  auto store = std::make_unique<CountingStore>();
  const std::shared_ptr<int> writes = store->writes;
  auto held = std::make_shared<std::unique_ptr<mc::ClipboardStore>>(std::move(store));
  brindlet_player::clipboard::Exchange exchange(
      [held]() -> std::expected<std::unique_ptr<mc::ClipboardStore>, std::string> { return std::move(*held); });
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bool focused = true;
  (void)exchange.tick(true, true, focused, tx, now);
  exchange.track_opened();
  (void)exchange.tick(true, true, focused, tx, now);

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 4) {
    const std::uint8_t kind = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] | std::size_t{in[2]} << 8, in.size() - 4);
    now += std::chrono::milliseconds(in[3]);
    const auto body = in.subspan(4, len);
    in = in.subspan(4 + len);
    if (kind == 0) {
      focused = !focused;
      (void)exchange.tick(true, true, focused, tx, now);
      continue;
    }
    const int before = *writes;
    const auto got = exchange.receive(kind, body, "Studio", now);
    if (got.error) {
      if (!fixed_error(*got.error) || *writes != before) __builtin_trap();
    }
    if (got.notice && *got.notice != "Copied from Studio" && *got.notice != "Pasted on Studio") __builtin_trap();
    if (*writes > before + 1) __builtin_trap();
  }
  while (rx.try_recv()) {
  }
  return 0;
}
