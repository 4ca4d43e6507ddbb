/*
 * Runs a function in a forked child whose standard output and error go to temporary files. The
 * parent polls for the child's end, kills it past the limit, then reads both files into the result
 * and removes them. out_lines() splits the captured output afterwards.
 */
#include "support/forked.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindlet_player::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> Forked::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Forked run_forked(const std::function<int()>& body, std::chrono::seconds limit) {
  char out_path[] = "/tmp/brindlet-forked-out-XXXXXX";
  char err_path[] = "/tmp/brindlet-forked-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  Forked result;
  if (out_fd < 0 || err_fd < 0) return result;
  // Text still buffered at the fork would be copied into the child and flushed into its captured
  // output as well.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status & 0xff);
  }
  ::close(out_fd);
  ::close(err_fd);
  int wstatus = 0;
  for (;;) {
    // WNOHANG returns at once while the child runs, so the limit is checked about every 10 ms.
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      // Marks the kill, so that the check below leaves status at -1; a child ended by a signal of
      // its own also keeps -1.
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (wstatus != -1 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  return result;
}

}  // namespace brindlet_player::testing
