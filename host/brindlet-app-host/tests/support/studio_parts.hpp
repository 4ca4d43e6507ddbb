// What the start hands the model build for the tests' computer "Studio": a fresh
// moment store, the host's version and a fixed instance; each test adds its own
// settings before `build_model`.
#pragma once

#include "brindlet_app_host/program/host_model.hpp"

#include <brindlet_model/host/inbox.hpp>

#include <memory>

namespace brindlet_app_host::test_support {

inline HostModelConfig studio_parts() {
  HostModelConfig parts;
  parts.inbox = std::make_unique<brindlet_model::MemoryInboxStore>();
  parts.name = "Studio";
  parts.version = "0.3.8";
  parts.instance = "7f3a9c";
  return parts;
}

}  // namespace brindlet_app_host::test_support
