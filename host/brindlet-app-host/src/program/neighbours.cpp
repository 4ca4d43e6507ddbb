/*
 * Gives the update code the program's version as fixed text.
 */
#include "brindlet_app_host/program/neighbours.hpp"

namespace brindlet_app_host::update {

std::string_view version_text() { return "0.3.8"; }

}  // namespace brindlet_app_host::update
