// The problem-reports folder as the host's program uses it: the reports
// component's folder and switch under the program's own names.
#pragma once

#include <brindlet_reports/folder.hpp>

namespace brindlet_app_host::reports {

using brindlet_reports::enabled;
using brindlet_reports::reports_dir;
using brindlet_reports::set_enabled;

}  // namespace brindlet_app_host::reports
