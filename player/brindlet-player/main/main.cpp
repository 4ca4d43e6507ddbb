// brindlet-player: the Player program the shell starts once per session.
#include <string>
#include <vector>

#include "brindlet_player/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brindlet_player::run_main(args) & 0xff;
}
