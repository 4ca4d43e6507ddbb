#include "brindlet_pipeline/thread_name.hpp"

#include <pthread.h>

#include <brindlet_reports/crash.hpp>

#include <system_error>
#include <thread>

namespace brindlet_pipeline {
namespace {

thread_local std::string current_name;

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void name_this_thread(std::string_view name) {
  // Naming is the first thing each of the host's threads does: the place to
  // give it the alternate stack its crash handler runs on.
  brindlet_reports::crash::prepare_thread();
  current_name = std::string(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& this_thread_name() { return current_name; }

std::expected<void, std::string> start_named_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)] {
      name_this_thread(name);
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace brindlet_pipeline
