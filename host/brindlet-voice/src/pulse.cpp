// The PulseAudio voice backend: listing, the playback thread and the device watch.
#include "brindlet_voice/pulse.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "brindlet_media/clock.hpp"

namespace brindlet_voice {
namespace {

// Reads the last error recorded on the context, so call it right after the failing call, before
// other requests on the same context replace it.
std::string pulse_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// One client connection driven by a main loop of its own on the calling thread.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  // The context was built on the loop's API, so it is disconnected and released before the loop is
  // freed. Both null checks matter because connect() can stop at any stage.
  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  // Both pointers are owned and released in the destructor, so a copy would free them twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drives the handshake by hand: no state callback is installed, so the state is read again after
  // every loop iteration until it is ready or bad. Call it once per object, since a second call
  // would overwrite context_.
  std::expected<void, std::string> connect() {
    if (loop_ == nullptr) return std::unexpected("pa_mainloop_new failed");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "brindlet voice");
    if (context_ == nullptr) return std::unexpected("pa_context_new failed");
    // A null server name means the default server. With NOAUTOSPAWN a missing daemon is an error
    // here instead of being started by this call.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pulse_text(context_));
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(pulse_text(context_));
      // The 1 makes the iteration block until something happens, so the loop does not spin while
      // the server answers.
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return std::unexpected("the main loop ended");
    }
  }

  // Runs the loop until `op` is done; false when the connection broke.
  bool wait(pa_operation* op) {
    // PulseAudio request functions return null when the request could not be issued, so callers
    // can pass their result straight in.
    if (op == nullptr) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        ok = false;
        break;
      }
    }
    pa_operation_unref(op);
    return ok;
  }

  pa_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }

 private:
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// Fills both lists through callbacks that run inside wait(), which is why a pointer to the local
// `lists` can serve as user data. The && keeps the source request from being issued once the sink
// request has failed.
std::expected<DeviceLists, std::string> list_on(Connection& connection) {
  DeviceLists lists;
  auto sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    // A list callback is called once per entry and then once more with eol set and no entry, so
    // this last call must not touch `info`.
    if (eol != 0 || info == nullptr) return;
    auto* out = static_cast<std::vector<DeviceInfo>*>(user);
    // The strings are copied because `info` is valid only during the callback. A sink without a
    // description shows its name, and one without a monitor gets an empty monitor name.
    out->push_back(DeviceInfo{info->name, info->description != nullptr ? info->description : info->name,
                              info->sample_spec.rate, info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
  };
  auto source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    auto* out = static_cast<std::vector<DeviceInfo>*>(user);
    out->push_back(DeviceInfo{info->name, info->description != nullptr ? info->description : info->name,
                              info->sample_spec.rate, ""});
  };
  if (!connection.wait(pa_context_get_sink_info_list(connection.context(), sink, &lists.outputs)) ||
      !connection.wait(pa_context_get_source_info_list(connection.context(), source, &lists.inputs)))
    return std::unexpected(pulse_text(connection.context()));
  return lists;
}

// What the playback thread shares with its `VoiceStream`.
struct Shared {
  mutable std::mutex error_mutex;
  std::optional<std::string> error;
  ClockStatus clock;
  std::function<void()> wake;
  std::atomic<bool> stop{false};
  std::mutex loop_mutex;  // guards `loop` against the thread freeing it
  pa_mainloop* loop = nullptr;

  // Keeps the first error and drops later ones, so `wake` runs at most once from here. It is
  // called after error_mutex is released, so a handler may call error(), which takes the same
  // mutex.
  void fail(const std::string& text) {
    {
      const std::lock_guard lock(error_mutex);
      if (error) return;
      error = "device_gone: " + text;
    }
    if (wake) wake();
  }
};

class PulseStream final : public VoiceStream {
 public:
  PulseStream(std::shared_ptr<Shared> shared, std::thread thread, std::uint32_t rate)
      : shared_(std::move(shared)), thread_(std::move(thread)), rate_(rate) {}
  ~PulseStream() override {
    // Set before the wakeup, so that the thread sees it when its blocked iteration returns and it
    // tests the loop condition.
    shared_->stop = true;
    {
      const std::lock_guard lock(shared_->loop_mutex);
      if (shared_->loop != nullptr) pa_mainloop_wakeup(shared_->loop);
    }
    // Joined outside the lock: the thread takes loop_mutex to clear `loop` on its way out, and
    // holding it here would deadlock. For the same reason of joining, the stream must not be
    // destroyed on its own playback thread, for instance from inside `wake`.
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t rate() const override { return rate_; }
  std::optional<std::string> error() const override {
    const std::lock_guard lock(shared_->error_mutex);
    return shared_->error;
  }
  const ClockStatus& clock() const override { return shared_->clock; }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::uint32_t rate_;
};

// User data for both stream callbacks. It holds plain pointers, so the render and the shared state
// must outlive the callbacks.
struct Playback {
  Shared* shared;
  DeviceRender* render;
  std::uint32_t channels;
};

void on_write(pa_stream* stream, std::size_t bytes, void* user) {
  auto* play = static_cast<Playback*>(user);
  void* data = nullptr;
  // In and out value: the server's request goes in, and begin_write may hand back a smaller
  // buffer.
  std::size_t size = bytes;
  if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
  // Cuts the buffer to whole frames. With 2 channels a frame is 8 bytes, so 4100 bytes become
  // 4096, which is 512 frames or 1024 floats.
  size -= size % (sizeof(float) * play->channels);
  if (size == 0) {
    // A buffer obtained from begin_write has to be written or cancelled, so returning without this
    // would leave it pending.
    pa_stream_cancel_write(stream);
    return;
  }
  play->render->callback(std::span<float>(static_cast<float*>(data), size / sizeof(float)), brindlet_media::now_us());
  // The null free callback goes with a buffer that came from begin_write: the data is already in
  // the library's memory.
  pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
}

using Answer = std::expected<std::uint32_t, std::string>;

// Owns the connection, the render and the stream for their whole life. It answers the promise
// once, with the sink's rate when the stream is ready or with an error text, and open() blocks
// until then.
void pulse_device_thread(OutputChoice choice, RenderFn render, std::shared_ptr<Shared> shared,
                         std::promise<Answer> answer) {
  brindlet_pipeline::name_this_thread("voice-mac-devic");
  Connection connection;
  if (auto connected = connection.connect(); !connected) {
    answer.set_value(std::unexpected("device_gone"));
    return;
  }
  // The sink as it is now: still there, with its own channels and rate.
  struct Found {
    bool seen = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string name;
  } found;
  auto by_name = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    auto* f = static_cast<Found*>(user);
    if (f->seen) return;
    f->seen = true;
    f->spec = info->sample_spec;
    f->map = info->channel_map;
    f->name = info->name;
  };
  // Taken by its name first; a sink renamed but described the same is taken by that.
  connection.wait(pa_context_get_sink_info_by_name(connection.context(), choice.id.c_str(), by_name, &found));
  if (!found.seen) {
    struct ByDescription {
      Found* found;
      const std::string* description;
    } look{&found, &choice.name};
    connection.wait(pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          if (eol != 0 || info == nullptr) return;
          auto* l = static_cast<ByDescription*>(user);
          // The first sink with the same description wins when several share it.
          if (l->found->seen || info->description == nullptr || *l->description != info->description) return;
          l->found->seen = true;
          l->found->spec = info->sample_spec;
          l->found->map = info->channel_map;
          l->found->name = info->name;
        },
        &look));
  }
  if (!found.seen) {
    answer.set_value(std::unexpected("device_gone"));
    return;
  }
  auto made = DeviceRender::make(std::move(render), shared->clock, shared->wake, found.spec.channels, found.spec.rate);
  if (!made) {
    answer.set_value(std::unexpected("failed: " + made.error()));
    return;
  }
  Playback play{shared.get(), made->get(), found.spec.channels};

  // Uses the sink's own rate and channel count, with native-endian floats because on_write hands
  // the buffer to the render as floats.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, found.spec.rate, found.spec.channels};
  pa_stream* stream = pa_stream_new(connection.context(), "viewers' voices", &spec, &found.map);
  if (stream == nullptr) {
    answer.set_value(std::unexpected("failed: " + pulse_text(connection.context())));
    return;
  }
  // Installed before connecting, so the first request for data already finds its handler.
  pa_stream_set_write_callback(stream, on_write, &play);
  // Both callbacks run on this thread's main loop, as does the render.
  pa_stream_set_underflow_callback(
      stream, [](pa_stream*, void* user) { static_cast<Playback*>(user)->render->ran_dry(); }, &play);
  // About 20 ms queued, asked for in 10 ms pieces: voices stay close to real time.
  const auto frame_bytes = static_cast<std::uint32_t>(sizeof(float) * found.spec.channels);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Bytes, multiplied before dividing. For 48000 Hz stereo, 8 * 48000 / 50 is 7680 bytes, or 960
  // frames, and minreq below is 3840 bytes, or 480 frames. Fields set to -1 are left to the
  // server.
  attr.tlength = frame_bytes * found.spec.rate / 50;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = frame_bytes * found.spec.rate / 100;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // Never moved to another sink: when the cable goes, the voices stop with it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  // Connects by the name just found, not by choice.id, which may be outdated when the sink was
  // matched by its description.
  if (pa_stream_connect_playback(stream, found.name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    answer.set_value(std::unexpected("failed: " + pulse_text(connection.context())));
    pa_stream_unref(stream);
    return;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || pa_mainloop_iterate(connection.loop(), 1, nullptr) < 0) {
      answer.set_value(std::unexpected("failed: " + pulse_text(connection.context())));
      pa_stream_unref(stream);
      return;
    }
  }
  {
    // Published before the answer, so a PulseStream exists only once its destructor has a loop to
    // wake.
    const std::lock_guard lock(shared->loop_mutex);
    shared->loop = connection.loop();
  }
  answer.set_value(found.spec.rate);

  while (!shared->stop) {
    if (pa_mainloop_iterate(connection.loop(), 1, nullptr) < 0) {
      shared->fail("the main loop ended");
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context())) ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      shared->fail(pulse_text(connection.context()));
      // Wait for the stream's drop, which ends this thread.
      while (!shared->stop)
        if (pa_mainloop_iterate(connection.loop(), 1, nullptr) < 0) break;
      break;
    }
  }
  {
    // Cleared under the mutex before `connection` frees the loop at the end of this function, so
    // the destructor cannot wake a freed loop.
    const std::lock_guard lock(shared->loop_mutex);
    shared->loop = nullptr;
  }
  // `play` and the render are destroyed before `connection`, so the callbacks pointing at them are
  // removed first.
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// The device watch: a connection subscribed to sink and source events.
class Watch {
 public:
  explicit Watch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~Watch() {
    stop_ = true;
    {
      const std::lock_guard lock(loop_mutex_);
      if (loop_ != nullptr) pa_mainloop_wakeup(loop_);
    }
    if (thread_.joinable()) thread_.join();
  }
  // Returns true once the subscription is in place. After a false from run(), the finished thread
  // is still joinable and is joined by the destructor.
  bool start() {
    std::promise<bool> ready;
    auto ok = ready.get_future();
    try {
      thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
    } catch (const std::system_error&) {
      return false;
    }
    return ok.get();
  }

 private:
  void run(std::promise<bool>& ready) {
    brindlet_pipeline::name_this_thread("voice-watch");
    Connection connection;
    if (!connection.connect()) {
      ready.set_value(false);
      return;
    }
    pa_context_set_subscribe_callback(
        connection.context(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
          // The event value packs the facility and the kind together, so the kind is masked out.
          // Change events, such as a new volume, are ignored. `changed_` runs on the watch thread,
          // so the last handle to the watch must not be dropped inside it.
          const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
          if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            static_cast<Watch*>(user)->changed_();
        },
        this);
    if (!connection.wait(pa_context_subscribe(
            connection.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr))) {
      ready.set_value(false);
      return;
    }
    {
      const std::lock_guard lock(loop_mutex_);
      loop_ = connection.loop();
    }
    ready.set_value(true);
    while (!stop_)
      if (pa_mainloop_iterate(connection.loop(), 1, nullptr) < 0 ||
          !PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context())))
        break;
    // Declared after `connection`, so the lock is released before the loop is freed, with loop_
    // already null by then.
    const std::lock_guard lock(loop_mutex_);
    loop_ = nullptr;
  }

  std::function<void()> changed_;
  std::atomic<bool> stop_{false};
  std::mutex loop_mutex_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::expected<DeviceLists, std::string> pulse_list_devices() {
  Connection connection;
  if (auto connected = connection.connect(); !connected) return std::unexpected(connected.error());
  return list_on(connection);
}

// Narrows the outputs to those classified as looping back; the inputs pass through whole.
std::expected<DeviceLists, std::string> PulseVoice::devices() {
  auto lists = pulse_list_devices();
  if (!lists) return lists;
  const auto choices = classify_outputs(lists->outputs, lists->inputs);
  std::vector<DeviceInfo> cables;
  for (const OutputChoice& c : choices) {
    if (!c.loops) continue;
    // Choices are matched back by id to keep the full device record, including its rate and
    // monitor name.
    for (const DeviceInfo& o : lists->outputs)
      if (o.id == c.id) cables.push_back(o);
  }
  lists->outputs = std::move(cables);
  return lists;
}

// Starts the thread and blocks for its answer, so the caller gets either a running stream or an
// error with no thread left behind.
std::expected<std::unique_ptr<VoiceStream>, std::string> PulseVoice::open(const OutputChoice& choice, RenderFn render,
                                                                         std::function<void()> wake) {
  auto shared = std::make_shared<Shared>();
  shared->wake = std::move(wake);
  std::promise<Answer> answer;
  auto answered = answer.get_future();
  std::thread thread;
  try {
    thread = std::thread(pulse_device_thread, choice, std::move(render), shared, std::move(answer));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  Answer result = std::unexpected("failed");
  try {
    // If the thread ends without setting a value, the destroyed promise makes this throw, and
    // `result` keeps "failed".
    result = answered.get();
  } catch (const std::future_error&) {
    // The thread ended without answering.
  }
  if (!result) {
    // Destroying a joinable std::thread terminates the program, so it is joined before returning.
    thread.join();
    return std::unexpected(result.error());
  }
  return std::make_unique<PulseStream>(std::move(shared), std::move(thread), *result);
}

// The handle hides its type, but the shared_ptr still runs ~Watch when the last copy goes, which
// stops the thread.
std::shared_ptr<void> PulseVoice::watch(std::function<void()> changed) {
  auto watch = std::make_shared<Watch>(std::move(changed));
  if (!watch->start()) return {};
  return watch;
}

// Returns null when the server cannot be reached or lists no looping output, so a non-null backend
// had a usable device at the time of this call.
std::shared_ptr<VoiceBackend> pulse_voice_output() {
  auto backend = std::make_shared<PulseVoice>();
  auto lists = backend->devices();
  if (!lists || lists->outputs.empty()) return nullptr;
  return backend;
}

}  // namespace brindlet_voice
