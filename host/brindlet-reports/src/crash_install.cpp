// Crash capture: the setup at start, the signal handlers with their alternate
// stacks, the crash file and the panic hook.
#include "brindlet_reports/crash.hpp"

#include "brindlet_reports/filing.hpp"
#include "brindlet_reports/folder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace brindlet_reports::crash {

namespace fs = std::filesystem;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
struct sigaction g_saved[std::size(kSignals)];
std::atomic<bool> g_saved_ready{false};
std::atomic<bool> g_signal_crashed{false};

// The calling thread's stack, recorded when its alternate stack is made. Plain
// data with the initial-exec model, so the handler reads it without the TLS
// machinery that may allocate.
struct StackBounds {
  std::uint64_t low;
  std::uint64_t high;
};
[[gnu::tls_model("initial-exec")]] thread_local StackBounds t_bounds{0, 0};
thread_local bool t_in_hook = false;

StackBounds own_stack_bounds() {
  if (t_bounds.high != 0) return t_bounds;
  StackBounds bounds{0, 0};
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
      bounds.low = reinterpret_cast<std::uint64_t>(addr);
      bounds.high = bounds.low + size;
    }
    ::pthread_attr_destroy(&attr);
  }
  return bounds;
}

// The alternate stack of one thread, with its guard page, released when the
// thread ends (unless something else took its place meanwhile).
struct AltStack {
  void* mapping = nullptr;
  std::size_t length = 0;
  ~AltStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    char* usable = static_cast<char*>(mapping) + (length - kAltStackBytes);
    if (current.ss_sp != usable) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(mapping, length);
  }
};
thread_local AltStack t_alt_stack;

void crash_frames_from(void* context, std::uint64_t* frames, std::size_t& n) {
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  const auto pc = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto fp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<std::uint64_t>(uc->uc_mcontext.pc);
  const auto fp = static_cast<std::uint64_t>(uc->uc_mcontext.regs[29]);
#else
  return;
#endif
  frames[n++] = pc;
  n += walk_from(fp, t_bounds.low, t_bounds.high, frames + n, kMaxFrames - n);
}

void run_reports_thread() {
  ::pthread_setname_np(::pthread_self(), "reports");
  prepare_thread();
  refresh_modules();
  claim_crash_files();
}

}  // namespace

void prepare_thread() {
  if (t_alt_stack.mapping != nullptr) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t length = guard + kAltStackBytes;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays no-access: a handler that overruns its stack faults
  // there instead of writing over whatever lies below.
  if (::mprotect(mapping, guard, PROT_NONE) != 0) {
    ::munmap(mapping, length);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mapping) + guard;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mapping, length);
    return;
  }
  t_alt_stack.mapping = mapping;
  t_alt_stack.length = length;
  t_bounds = own_stack_bounds();
}

bool install(const fs::path& folder, std::string_view program) {
  const fs::path crash_path =
      folder / ("crash-" + std::string(program) + "-" + std::to_string(::getpid()) + ".txt");
  if (!install_setup(ReportsSetup{folder, std::string(program)})) return false;
  // A path holding a NUL byte would be cut there by every system call: it is
  // neither created nor listed, and gets no crash file.
  const bool whole = folder.native().find('\0') == std::string::npos;
  std::error_code ec;
  if (whole) fs::create_directories(crash_path.parent_path(), ec);
  static std::atomic<bool> installed{false};
  const bool first = !installed.exchange(true);
  if (first) {
    prepare_thread();
    refresh_modules();
    if (install_crash_slot(crash_path, program)) {
      struct sigaction sa {};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_saved[i]);
      g_saved_ready.store(true, std::memory_order_release);
    }
  }
  try {
    std::thread(run_reports_thread).detach();
  } catch (const std::system_error&) {
    // No thread: the crash files wait for the next start.
  }
  return first;
}

void write_crash_file(int signal, void* context) {
  g_signal_crashed.store(true);
  std::uint64_t frames[kMaxFrames];
  std::size_t n = 0;
  crash_frames_from(context, frames, n);
  const CrashSlot* slot = crash_slot();
  if (slot == nullptr) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  CrashText text;
  compose(text, slot->program, now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0, signal,
          {frames, n}, modules());
  const int fd = ::open(slot->crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string_view bytes = text.view();
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void on_signal(int signal, siginfo_t* info, void* context) {
  write_crash_file(signal, context);
  if (g_saved_ready.load(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (kSignals[i] == signal) ::sigaction(signal, &g_saved[i], nullptr);
    }
  }
  // A fault repeats when its instruction runs again under the old disposition;
  // a signal sent by a process (abort, raise, kill) or a trap that has passed
  // does not, so it is sent again, held until this handler returns.
  if (info == nullptr || info->si_code <= 0 || signal == SIGTRAP) ::raise(signal);
}

__attribute__((noinline)) std::vector<std::uint64_t> walk_frames() {
  const StackBounds bounds = own_stack_bounds();
  std::uint64_t out[kMaxFrames];
  const std::size_t n = walk_from(reinterpret_cast<std::uint64_t>(__builtin_frame_address(0)), bounds.low,
                                  bounds.high, out, kMaxFrames);
  return {out, out + n};
}

void panic_hook(const std::optional<PanicLocation>& location, const std::function<void()>& previous) {
  if (!t_in_hook && !g_signal_crashed.load()) {
    t_in_hook = true;
    try {
      const std::vector<std::uint64_t> frames = walk_frames();
      refresh_modules();
      ReportDraft draft;
      draft.kind = "crash";
      draft.reason = "panic";
      draft.stack = stack_of(frames, modules(), location ? location_text(*location) : std::nullopt);
      (void)new_report(std::move(draft));
    } catch (...) {
      // Building the report failed; the previous hook still runs.
    }
    t_in_hook = false;
  }
  if (previous) previous();
}

namespace {

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  panic_hook(std::nullopt, [] {
    // The report is filed: the abort that follows is the panic's own end, not
    // a second crash to write down.
    std::signal(SIGABRT, SIG_DFL);
    if (g_previous_terminate != nullptr) g_previous_terminate();
  });
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void hook_terminate() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

}  // namespace brindlet_reports::crash
