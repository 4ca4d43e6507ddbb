// Crash capture and the crash queue.
//
// Every program calls `crash::install` early at start. It writes the reports
// setup, arms two crash paths and starts the thread "reports":
// - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) runs
//   `crash::on_signal`, which writes "crash-<program>-<pid>.txt" into the
//   reports folder and lets the signal take its previous course;
// - a panic runs `crash::panic_hook`, which files a crash report at once and then
//   hands over to the hook that was there before.
// The thread "reports" claims the crash files that ended processes left behind
// and files each as a report of kind "crash".
//
// The crash file is plain text, every line ending in a line feed and cut at
// 6144 bytes:
//   brindlet-crash 1
//   p <program> 0.3.8 release
//   t <seconds since 1970>
//   r signal_<Linux signal number>
//   m <module file name> <build id in lowercase hex, or nothing>   (0 to 32 times)
//   f <module index> <offset in lowercase hex>                      (0 to 64 times)
// An offset is the frame's address minus its module's load bias, so
// `addr2line -e <module file> <offset>` names the code.
#pragma once

#include "brindlet_reports/report.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_reports::crash {

/// Fixed sizes of the capture; the signal handler works within them only.
inline constexpr std::size_t kModuleCapacity = 2048;
inline constexpr std::size_t kMaxFrames = 64;
inline constexpr std::size_t kMaxUsedModules = 32;
inline constexpr std::size_t kTextCapacity = 6144;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::size_t kIdBytes = 24;
/// Alternate signal stack of every prepared thread; a no-access guard page lies below it.
inline constexpr std::size_t kAltStackBytes = 131072;
/// Return addresses are masked to 47 bits (user-space addresses of x86-64).
inline constexpr std::uint64_t kAddressMask = 0x7fffffffffffULL;

/// One loaded module (the program or a shared object). Written completely
/// before the table's count covers it and never changed afterwards.
struct ModuleEntry {
  char name[kNameBytes] = {};   ///< file name after its last "/", mapped; name_length bytes valid
  std::uint8_t id[kIdBytes] = {};  ///< ELF build id; id_length bytes valid
  std::uint64_t bias = 0;       ///< load bias: offsets are taken from it
  std::uint64_t low = 0;        ///< lowest address of its executable segments
  std::uint64_t high = 0;       ///< end of its executable segments (high == low: none)
  std::uint8_t name_length = 0;  ///< 1 to 64
  std::uint8_t id_length = 0;    ///< 0 when the module has no build id
  /// True when `address` lies in the module's executable segments.
  bool holds(std::uint64_t address) const { return low <= address && address < high; }
};

/// The process-wide module table: filled at install and topped up (when the
/// loader's count of added objects grew) by the panic hook and the thread
/// "reports". Lock-free to read: entries below the count are complete.
std::span<const ModuleEntry> modules();
/// Lists the objects loaded since the last look and appends those not yet in
/// the table (the table full: they are left out). Not for signal handlers.
void refresh_modules();

/// The name mapping of module file names: at most the first 64 bytes are kept;
/// A-Z, a-z, 0-9, "+", "-" and "." stay, every other byte becomes "_". Gives the
/// number of bytes written to `out`.
std::size_t map_name(std::string_view file_name, char (&out)[kNameBytes]);

/// A text of at most 6144 bytes: appends copy what still fits and drop the rest.
/// Async-signal-safe.
class CrashText {
 public:
  void push(std::string_view bytes);
  void push_decimal(std::uint64_t value);
  /// Lowercase hex without leading zeros ("0" for zero).
  void push_hex(std::uint64_t value);
  /// Each byte as two lowercase hex digits, high nibble first.
  void push_hex_bytes(const std::uint8_t* bytes, std::size_t n);
  std::string_view view() const { return {bytes_, used_}; }

 private:
  char bytes_[kTextCapacity];
  std::size_t used_ = 0;
};

/// Writes the crash text of a crash into `text`: the four head lines, then the
/// modules of `table` that `frames` use (first use first, at most 32; from the
/// first frame needing a 33rd on, no frame is kept) and one "f" line per frame
/// that lies in a module. Async-signal-safe.
void compose(CrashText& text, std::string_view program, std::uint64_t seconds, int signal,
             std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table);

/// Up to 64 return addresses of the calling thread, the first being the return
/// address into the caller of `walk_frames`; each masked to 47 bits. The walk
/// follows frame pointers within the thread's stack bounds and stops at the
/// first record that is misaligned, out of bounds or does not grow.
std::vector<std::uint64_t> walk_frames();

/// The frame walk itself, async-signal-safe: writes return addresses to `out`
/// starting from the frame record at `fp`, within [low, high).
std::size_t walk_from(std::uint64_t fp, std::uint64_t low, std::uint64_t high, std::uint64_t* out,
                      std::size_t capacity);

/// Gives the calling thread an alternate signal stack of 131072 bytes with a
/// guard page below it, and records its stack bounds for the frame walk. The
/// main thread gets it from `install`; every thread the programs start calls it
/// when it starts. A second call on one thread does nothing; the stack is
/// released when the thread ends.
void prepare_thread();

/// Sets up crash capture for this process: the reports setup (`folder`, the
/// program word "host", "player" or "shell"), the crash slot, the six signal
/// handlers, the module table, the calling thread's alternate stack and the
/// thread "reports", which claims other processes' crash files at once. A
/// second call does nothing. Gives true when this call armed the panic hook
/// (the caller then puts `panic_hook` into its hook chain). Never fails visibly:
/// a folder path holding a NUL byte only leaves the signal handlers out.
bool install(const std::filesystem::path& folder, std::string_view program);

/// The handler of the six signals: writes the crash file, restores the
/// signal's previous disposition and raises the signal again, so that it takes
/// its previous course once the handler returns.
void on_signal(int signal, siginfo_t* info, void* context);

/// Writes this process's crash file for `signal` (frames from `context`, the
/// interrupted machine state, when given) without touching any disposition.
/// For a fatal-signal handler of the program's own that keeps its own path:
/// it calls this first. Async-signal-safe; also marks the process as crashed
/// by a signal, so that the panic hook files no second report of the same crash.
void write_crash_file(int signal, void* context);

/// Where a panic was raised, when it says.
struct PanicLocation {
  std::string_view file;
  std::uint32_t line = 0;
};

/// "c/d/e:12" from "/a/b/c/d/e" and 12: the path split at "/" and "\", empty
/// parts dropped, the last three kept; nothing unless it is a frame location.
std::optional<std::string> location_text(const PanicLocation& location);

/// The panic hook: files a report of kind "crash" and reason "panic" with the
/// calling thread's frames and the panic's location, then calls `previous`. A
/// panic raised while this thread builds its report, or after a fatal signal
/// was written, only calls `previous`.
void panic_hook(const std::optional<PanicLocation>& location, const std::function<void()>& previous);

/// For a program without a panic chain of its own (the Player, the shell): an
/// uncaught exception or any other way into `std::terminate` runs `panic_hook`
/// first, then the terminate handler that was in place before. The signal
/// handler of SIGABRT steps aside for that handler's abort, so one panic gives
/// one report and no crash file. A second call does nothing.
void hook_terminate();

/// The stack a panic report carries: the frames that lie in modules of `table`
/// (at most 32 distinct modules; frames needing another are left out), with
/// `at` as its location.
Stack stack_of(std::span<const std::uint64_t> frames, std::span<const ModuleEntry> table,
               std::optional<std::string> at);

/// What a crash file says.
struct CrashFile {
  std::string program;
  std::string version;
  std::string channel;
  std::uint64_t time = 0;
  std::string reason;
  std::vector<Frame> frames;
  std::vector<Module> modules;
  bool operator==(const CrashFile&) const = default;
};

/// Reads a crash file's text; nothing when it is not a usable crash file (a
/// first line other than "brindlet-crash 1", a bad "t" or "f" number, or no
/// program or reason).
std::optional<CrashFile> parse_crash_file(std::string_view text);

/// The body of the thread "reports": claims (renames to
/// "<name>.claimed-<own pid>") every crash file of another process in the setup's
/// folder, reads and removes it, and files it as a crash report. Does nothing
/// without a setup or while reports are off. Failures are silent.
void claim_crash_files();

}  // namespace brindlet_reports::crash
