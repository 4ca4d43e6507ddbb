/*
 * Keeps the fields that describe this device behind one lock and copies them into the `device`
 * value of the model. `load` fills the fields from the environment, the saved choices and the
 * decoder list, then publishes once. A later change writes under the lock, releases it and calls
 * `publish`, which builds the complete value anew with `device_value`. The fields' lock is let go
 * before the model's mutex is taken, so the two are not held together here.
 */
#include "brindlet_app_host/device/device_state.hpp"

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/model_service.hpp"

#include <system_error>

namespace brindlet_app_host::device {

namespace bm = brindlet_model;
namespace fs = std::filesystem;

DeviceState::DeviceState(fs::path folder, std::string computer_name, std::shared_ptr<HostModelService> model,
                         RestartRequest restart, std::shared_ptr<signin::SignInContext> signin)
    : folder_(std::move(folder)),
      computer_name_(std::move(computer_name)),
      model_(std::move(model)),
      restart_(std::move(restart)),
      signin_(std::move(signin)) {}

std::shared_ptr<DeviceState> DeviceState::load(std::shared_ptr<signin::SignInContext> signin,
                                               const std::optional<account::AccountFile>& account,
                                               std::shared_ptr<HostModelService> model, fs::path folder,
                                               std::string computer_name, RestartRequest restart) {
  // `signin` is copied here, while the other arguments are moved, because it is needed again below
  // to set the device name.
  std::shared_ptr<DeviceState> device(
      new DeviceState(std::move(folder), std::move(computer_name), std::move(model), std::move(restart), signin));
  auto name = suggested_name(process_env);
  // Sign-ins name this device as the computer is named.
  if (signin) signin->set_device_name(device->computer_name_);
  // A warning does not stop the load: text that cannot be read comes back as the default choices.
  auto watching = read_watching(device->folder_);
  if (watching.warning) log::warn("device", *watching.warning);
  auto codecs = read_decoders(device->folder_);
  {
    // The files and the environment were read above, so the lock covers plain assignments.
    auto fields = device->lock();
    fields->suggested_name = std::move(name);
    if (account) fields->account = account->account;
    fields->watching = std::move(watching.watching);
    fields->can_show = std::move(codecs);
  }
  // Runs after the block above has ended, because `publish` takes the same lock itself.
  device->publish();
  return device;
}

void DeviceState::publish() {
  // The file system is looked at before the lock is taken: nothing under it waits.
  const bool installed = player_installed_here();
  bm::Value value;
  {
    auto fields = lock();
    // A full copy, so the fields are free again while the model is updated.
    value = device_value(*fields, signin_ != nullptr, installed);
  }
  if (!model_) return;
  // Held over both calls, so that setting the value and flushing it are one step to others who
  // take this mutex.
  std::lock_guard guard(model_->mutex());
  model_->host().model.set_value("device", std::move(value));
  model_->flush();
}

// Publishes the last number plus one, 4 after 3, so that a watcher sees a new value. The fields
// and the model are not touched.
void DeviceState::service_changed() { changes_->publish(changes_->read().value + 1); }

void DeviceState::set_joins_at(std::optional<std::int64_t> at) {
  {
    auto fields = lock();
    // The same time again, or empty again, returns without publishing.
    if (fields->joins_at == at) return;
    fields->joins_at = at;
  }
  publish();
}

// Takes no lock, so the caller must hold the one that guards `fields`. An empty optional leaves
// its key out instead of giving null.
bm::Value device_value(const DeviceFields& fields, bool with_sign_in, bool player_installed) {
  const Watching& w = fields.watching;
  bm::Map watching{
      {"resolution", w.resolution},
      {"other_screen_shapes", w.other_screen_shapes},
      {"codec", w.codec},
      {"start_full_screen", w.start_full_screen},
      {"show_stats", w.show_stats},
      {"send_microphone", w.send_microphone},
      {"system_keys", w.system_keys},
      {"let_go_with", w.let_go_with},
  };
  if (w.bandwidth_kbps) watching.emplace("bandwidth_kbps", *w.bandwidth_kbps);
  bm::Map root{
      {"watching", std::move(watching)},
      {"can_show", bm::Map{{"codecs", bm::Value::text_list(fields.can_show)}}},
      {"player_installed", player_installed},
  };
  // Without a sign-in context the whole `sign_in` map is missing, even if `lost` is filled; with
  // one it is there, though it may be empty.
  if (with_sign_in) {
    bm::Map sign_in;
    if (fields.account) sign_in.emplace("account", *fields.account);
    if (fields.lost) sign_in.emplace("lost", *fields.lost);
    if (fields.lost_account) sign_in.emplace("lost_account", *fields.lost_account);
    if (fields.suggested_name) sign_in.emplace("suggested_name", *fields.suggested_name);
    if (fields.linking) {
      const Linking& l = *fields.linking;
      sign_in.emplace("linking", bm::Map{{"account", l.account},
                                         {"words", bm::Value::text_list(l.words)},
                                         {"expires_at", l.expires_at},
                                         {"state", l.state}});
    }
    if (fields.joins_at) sign_in.emplace("joins_at", *fields.joins_at);
    root.emplace("sign_in", std::move(sign_in));
  }
  return root;
}

// A given `player_bin` decides alone: if it names no regular file, the place beside the program is
// not tried. Without it, a program at `/opt/b/host` leads to `/opt/b/brindlet-player`.
bool player_installed(const std::optional<std::string>& player_bin, const std::optional<fs::path>& program) {
  fs::path path;
  if (player_bin) {
    path = *player_bin;
  } else {
    if (!program || !program->has_parent_path()) return false;
    path = program->parent_path() / "brindlet-player";
  }
  std::error_code error;
  // The form with an error code turns a missing file or a closed folder into false instead of an
  // exception.
  return !path.empty() && fs::is_regular_file(path, error) && !error;
}

bool player_installed_here() {
  std::optional<fs::path> program;
  std::error_code error;
  // On Linux this link names the running program. If it cannot be read, `program` stays empty and
  // the environment variable alone can lead to true.
  if (auto self = fs::read_symlink("/proc/self/exe", error); !error) program = std::move(self);
  return player_installed(process_env("BRINDLET_PLAYER_BIN"), program);
}

// `USERNAME` is asked when `USER` is missing or is not UTF-8. An empty `USER` does not lead there:
// it gives no name.
std::optional<std::string> suggested_name(const EnvLookup& env) {
  std::optional<std::string> name = env("USER");
  if (!name || !files::is_valid_utf8(*name)) {
    name = env("USERNAME");
    if (name && !files::is_valid_utf8(*name)) name.reset();
  }
  if (!name || name->empty()) return std::nullopt;
  return capitalize_first(*name);
}

}  // namespace brindlet_app_host::device
