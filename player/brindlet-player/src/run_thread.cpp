/*
 * Runs functions on threads with a chosen stack size, which std::thread cannot ask for. spawn
 * passes the name and the body to thread_main in a heap object and returns a movable handle. That
 * handle can hold a pthread or a std::thread; join and detach act on whichever is live, and
 * dropping a live handle detaches it.
 */
#include "brindlet_player/run_thread.hpp"

#include <brindlet_reports/crash.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "brindlet_player/run_utils.hpp"

namespace brindlet_player {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// Stays zero on a thread that did not start in thread_main. It holds the size asked for, not a
// measured one.
thread_local std::size_t asked_stack_size = 0;

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  asked_stack_size = RunThread::stack_size;
  brindlet_reports::crash::prepare_thread();
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

RunThread::RunThread(RunThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_), thread_(std::move(other.thread_)) {
  // pthread_t has no portable empty value, so started_ alone tells whether handle_ may be used.
  // Clearing it keeps the old object from detaching the moved thread.
  other.started_ = false;
}

RunThread& RunThread::operator=(RunThread&& other) noexcept {
  if (this != &other) {
    // Lets go of the thread held so far. Assigning over a std::thread that is still joinable would
    // end the program.
    detach();
    handle_ = other.handle_;
    started_ = other.started_;
    thread_ = std::move(other.thread_);
    other.started_ = false;
  }
  return *this;
}

RunThread::~RunThread() { detach(); }

std::expected<RunThread, std::error_code> RunThread::spawn(std::string_view name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  ::pthread_attr_setstacksize(&attr, stack_size);
  // Linux takes at most 15 characters and a final zero as a thread name; a longer one would be
  // refused whole.
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, 15)), std::move(body)});
  RunThread thread;
  const int rc = ::pthread_create(&thread.handle_, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  start.release();  // the thread owns it now
  thread.started_ = true;
  return thread;
}

std::size_t RunThread::asked_stack() { return asked_stack_size; }

void RunThread::join() {
  if (started_) {
    ::pthread_join(handle_, nullptr);
    // A pthread may be joined only once, so a second join, or the destructor, must find nothing to
    // do.
    started_ = false;
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void RunThread::detach() {
  if (started_) {
    ::pthread_detach(handle_);
    started_ = false;
  } else if (thread_.joinable()) {
    thread_.detach();
  }
}

RunThread spawn_or_exit(std::string_view name, std::string_view what, std::function<void()> body) {
  auto thread = RunThread::spawn(name, std::move(body));
  if (!thread) {
    write_stderr_line(what);
    std::exit(7);
  }
  return std::move(*thread);
}

}  // namespace brindlet_player
