// brindlet-player: the Player program the shell starts once per session.
#include <string>
#include <vector>

#include "brindlet_player/audio_device.hpp"
#include "brindlet_player/entry.hpp"
#include "brindlet_player/stream_run.hpp"
#include "brindlet_player/ui/painted_ui.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: it sets the environment.
  brindlet_player::audio::ask_pulse_buffer();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A stream run paints its own interface over the picture.
  brindlet_player::set_default_interface(brindlet_player::ui::make_painted_ui);
  return brindlet_player::run_main(args) & 0xff;
}
