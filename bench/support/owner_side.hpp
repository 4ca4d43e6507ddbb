// The owner's side of a running host, for benches that change, while a Player
// watches, what the owner changes from the shell: joined on the native door as
// the shell joins (the shell's proof, made from the host's launch file), it
// sends model commands with arguments of any shape (a setting with its size)
// and waits for their answers. The link tool's `--watch` takes only flat
// `KEY=VALUE` arguments, which cannot say `settings.set`'s setting.
//
// Threading: one object, one thread. Its connection moves only while it is
// turned (`command`, `keep`), so a bench that waits for something else turns it
// in between, as the shell's connection would keep going.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "brindlet_model/record.hpp"
#include "brindlet_model/value.hpp"

namespace brindlet_app_host::test_support {
class ViewClient;
}

namespace brindlet_bench {

class OwnerSide {
 public:
  /// Joins the host whose launch file (`<data>/shell.launch`) is `launch_file`
  /// and waits, at most `limit`, for its model commands track; why not, else.
  static std::expected<std::unique_ptr<OwnerSide>, std::string> join(const std::filesystem::path& launch_file,
                                                                     std::chrono::milliseconds limit);
  ~OwnerSide();
  OwnerSide(const OwnerSide&) = delete;
  OwnerSide& operator=(const OwnerSide&) = delete;

  /// Sends the model command `name` with `args` (a map) and waits, at most
  /// `limit`, for its answer: the result, or the refusal's code ("no answer"
  /// when none came, "closed" when the connection ended).
  std::expected<brindlet_model::Value, std::string> command(const std::string& name, brindlet_model::Value args,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Turns the connection for `length`; false once it has closed.
  bool keep(std::chrono::milliseconds length);

 private:
  OwnerSide();
  /// One pass: what the connection has now, answers kept.
  void turn();

  boost::asio::io_context io_;
  std::unique_ptr<brindlet_app_host::test_support::ViewClient> client_;
  std::map<std::uint64_t, brindlet_model::ModelRecord::Answer> answers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace brindlet_bench
