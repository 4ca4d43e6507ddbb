// The voice device thread and its passes.
#include "brindlet_voice/devices.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <utility>

namespace brindlet_voice {

// Mailbox between the device thread and its owner, guarded by mutex. It is a separate shared
// object so that the thread can wait on it without keeping VoiceDevices alive.
struct VoiceDevices::Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<VoiceRequest> pending;
  std::optional<VoiceStatus> status;
  bool stop = false;
};

namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Reduces a backend's error text to a status code; only the prefix counts, so details may follow
// "device_gone".
std::string problem_of(const std::string& error) {
  return error.starts_with("device_gone") ? "device_gone" : "failed";
}

// Holds only a weak reference while waiting, so an idle thread never keeps VoiceDevices alive. The
// pass runs with the slot unlocked, so request and status do not wait for a slow device.
void device_thread(std::shared_ptr<VoiceDevices::Slot> slot, std::weak_ptr<VoiceDevices> weak,
                   std::function<void(VoiceDevices&, const VoiceRequest&)> pass) {
  brindlet_pipeline::name_this_thread("voice-device");
  for (;;) {
    VoiceRequest request;
    {
      std::unique_lock lock(slot->mutex);
      slot->cv.wait(lock, [&] { return slot->stop || slot->pending.has_value(); });
      // Stop wins over a pending request. It also ends the loop when the pass dropped the last
      // reference and the destructor has just run on this thread.
      if (slot->stop) return;
      request = std::move(*slot->pending);
      slot->pending.reset();
    }
    const std::shared_ptr<VoiceDevices> devices = weak.lock();
    if (!devices) return;
    pass(*devices, request);
  }
}

}  // namespace

std::function<void()> flag_and_wake(std::shared_ptr<std::atomic<bool>> flag, std::function<void()> waker) {
  return [flag = std::move(flag), waker = std::move(waker)] {
    // The flag is set before the waker runs, so whoever is woken already sees it.
    flag->store(true);
    if (waker) waker();
  };
}

// The callbacks given to the hub and the backend capture the flags and the waker, not the
// VoiceDevices, so they form no ownership cycle. The backend must not be null. If the thread
// cannot start, the object is still returned, but requests stay in the slot and status remains
// empty.
std::shared_ptr<VoiceDevices> start_thread(std::shared_ptr<VoiceBackend> backend, VoiceThreadOptions options) {
  std::shared_ptr<VoiceDevices> devices(new VoiceDevices());
  devices->hub_ = std::make_shared<VoiceHub>();
  devices->backend_ = std::move(backend);
  devices->options_ = std::move(options);
  devices->slot_ = std::make_shared<VoiceDevices::Slot>();
  devices->hub_->set_on_heard_changed(flag_and_wake(devices->pass_flag_, devices->options_.waker));
  devices->hub_->set_on_talkers_changed(flag_and_wake(devices->pass_flag_, devices->options_.waker));
  {
    // Devices that come or go are listed again at the next pass, which the pump asks for.
    auto changed = devices->devices_changed_;
    auto pass_flag = devices->pass_flag_;
    auto waker = devices->options_.waker;
    devices->watch_guard_ = devices->backend_->watch([changed, pass_flag, waker] {
      changed->store(true);
      pass_flag->store(true);
      if (waker) waker();
    });
  }
  try {
    devices->thread_ = std::thread(device_thread, devices->slot_, std::weak_ptr<VoiceDevices>(devices),
                                   [](VoiceDevices& d, const VoiceRequest& r) { d.pass(r); });
  } catch (const std::system_error& e) {
    devices->log(VoiceLogLevel::warn, fmt::format("the voice thread did not start: {}", e.what()));
  }
  return devices;
}

// The slot lock ends with its block, before the join, because the thread needs that mutex to see
// stop. The output and the watch are released only after that.
VoiceDevices::~VoiceDevices() {
  if (slot_) {
    const std::lock_guard lock(slot_->mutex);
    slot_->stop = true;
    slot_->cv.notify_all();
  }
  if (thread_.joinable()) {
    // The thread may hold the last reference during a pass; it cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  const std::lock_guard lock(output_mutex_);
  output_.reset();
  watch_guard_.reset();
}

void VoiceDevices::set_pass() { flag_and_wake(pass_flag_, options_.waker)(); }

// Only the newest request is kept: one that the thread has not yet picked up is replaced, so
// passes never queue up.
void VoiceDevices::request(VoiceRequest request) {
  const std::lock_guard lock(slot_->mutex);
  slot_->pending = std::move(request);
  slot_->cv.notify_all();
}

// Empty until the first pass has finished.
std::optional<VoiceStatus> VoiceDevices::status() const {
  const std::lock_guard lock(slot_->mutex);
  return slot_->status;
}

std::optional<OutputClock> VoiceDevices::output_clock() const {
  const std::lock_guard lock(output_mutex_);
  if (!output_) return std::nullopt;
  const ClockStatus& clock = output_->clock();
  return OutputClock{output_->rate(), clock.measured_hz.load(), clock.empty_count.load(), clock.frames_ahead.load(),
                     clock.off.load()};
}

bool VoiceDevices::playing() const {
  const std::lock_guard lock(output_mutex_);
  return output_ != nullptr;
}

std::optional<std::chrono::steady_clock::time_point> VoiceDevices::stats_logged_at() const {
  const std::lock_guard lock(stats_mutex_);
  return stats_logged_at_;
}

void VoiceDevices::set_stats_logged_at(std::chrono::steady_clock::time_point at) {
  const std::lock_guard lock(stats_mutex_);
  stats_logged_at_ = at;
}

void VoiceDevices::log(VoiceLogLevel level, const std::string& line) const {
  if (options_.log) options_.log(level, line);
}

// One pass brings the output in line with the request: it lists devices, picks a cable, opens,
// keeps or closes the stream, then publishes a status. It is meant for the device thread, since
// listing and opening may take long.
void VoiceDevices::pass(const VoiceRequest& request) {
  const auto clock = [this] { return options_.now ? options_.now() : std::chrono::steady_clock::now(); };
  const auto started = clock();
  VoiceStatus status;

  // 1. Devices: listed again only when they changed.
  std::vector<OutputChoice> choices;
  {
    const std::lock_guard lock(choices_mutex_);
    // The flag is cleared before listing, so a change that arrives meanwhile sets it again and the
    // next pass lists once more.
    if (devices_changed_->exchange(false) || !choices_) {
      DeviceLists lists;
      if (auto listed = backend_->devices()) {
        lists = std::move(*listed);
      } else {
        log(VoiceLogLevel::warn, fmt::format("devices: {}", listed.error()));
      }
      // After a listing error the lists are empty, so the choice below ends in no_device or
      // device_gone.
      choices_ = classify_outputs(lists.outputs, lists.inputs);
    }
    choices = *choices_;
  }
  for (const OutputChoice& c : choices) status.devices.push_back({c.id, c.name, c.hears});

  // 2. The choice.
  std::optional<OutputChoice> chosen;
  std::optional<std::string> problem;  // from the choice: no_device, device_gone, would_loop
  const std::string wish = trim(request.plays_into.value_or(""));
  if (wish.empty()) {
    // The choices are sorted best cable first, so the first one that loops is the preferred one.
    for (const OutputChoice& c : choices)
      if (c.loops) {
        chosen = c;
        break;
      }
    if (!chosen) problem = "no_device";
  } else {
    // Only cables are ever chosen, whatever the backend listed: voices must never
    // reach speakers.
    const std::string w = fold_case(wish);
    for (const OutputChoice& c : choices)
      if (c.loops && (fold_case(c.name) == w || c.id == w)) {
        chosen = c;
        break;
      }
    // Partial matches are tried only after every cable failed the exact test: the wish "cable"
    // picks a device named "Cable" even if "Cable Input" is listed before it.
    if (!chosen)
      for (const OutputChoice& c : choices)
        if (c.loops && fold_case(c.name).find(w) != std::string::npos) {
          chosen = c;
          break;
        }
    if (!chosen) problem = "device_gone";
  }
  // The choice itself is kept, so apps_hear is still reported, but plays turns false and a running
  // output is closed below.
  if (chosen && request.capture == 3) problem = "would_loop";
  const bool plays = chosen.has_value() && !problem;
  // The device is held only while someone may talk; with no talkers the output is closed.
  const bool wanted = request.talk_through && hub_->talker_count() > 0;

  // 3. The output.
  std::optional<std::string> clock_problem;
  std::optional<std::string> stopped;  // a stopped or failed output
  {
    const std::lock_guard lock(output_mutex_);
    if (output_) {
      if (auto error = output_->error()) {
        log(VoiceLogLevel::warn, fmt::format("the device stopped: {}", *error));
        // Asks for a fresh listing at the next pass. This pass still tries to reopen the choice it
        // already made, and a success clears stopped.
        devices_changed_->store(true);
        output_.reset();
        output_id_.reset();
        stopped = problem_of(*error);
      } else if (!(wanted && plays && chosen->id == output_id_)) {
        output_.reset();
        output_id_.reset();
      }
    }
    if (!output_ && wanted && plays) {
      auto opened = backend_->open(*chosen, hub_render(hub_), flag_and_wake(pass_flag_, options_.waker));
      if (opened) {
        log(VoiceLogLevel::info, fmt::format("playing into {} at {} Hz; apps hear {}", chosen->name,
                                             (*opened)->rate(), chosen->hears.value_or(chosen->name)));
        output_ = std::move(*opened);
        output_id_ = chosen->id;
        stopped.reset();
      } else {
        log(VoiceLogLevel::warn, fmt::format("{}: {}", chosen->name, opened.error()));
        stopped = problem_of(opened.error());
      }
    }
    if (output_ && !problem && output_->clock().off.load()) {
      const double measured = output_->clock().measured_hz.load();
      log(VoiceLogLevel::warn, fmt::format("the device consumes {:.0f} samples a second at {} Hz: its clock is off",
                                           std::round(measured), output_->rate()));
      clock_problem = "clock_off";
    }
    // A stopped or failed output is a failure and is not hidden behind the milder
    // "rates_differ".
    if (!problem) problem = clock_problem;
    if (!problem) problem = stopped;
    if (!problem && chosen && chosen->rates_differ) problem = "rates_differ";

    // With talk_through off nothing is reported as a problem, and talking and heard stay empty.
    if (!request.talk_through) {
      problem.reset();
    } else {
      VoiceHub::Heard heard = hub_->talking();
      status.talking = std::move(heard.talking);
      // The heard list is filled only when the voices really reach the apps; talking is reported
      // either way.
      if (output_ && !problem) status.heard = std::move(heard.heard);
    }
  }
  status.problem = std::move(problem);
  // When a cable was chosen, device_gone can still come from an output that stopped or failed to
  // open.
  if (chosen && status.problem != "no_device" && status.problem != "device_gone")
    status.apps_hear = chosen->hears.value_or(chosen->name);

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - started).count();
  if (took >= 1000)
    log(VoiceLogLevel::warn,
        fmt::format("the device took {} ms to list or open (on the voice thread, not the pump)", took));

  {
    const std::lock_guard lock(slot_->mutex);
    slot_->status = std::move(status);
  }
  // Called after the slot is unlocked, so the waker may read status at once. It does not set the
  // pass flag, so a finished pass does not ask for another.
  if (options_.waker) options_.waker();
}

}  // namespace brindlet_voice
