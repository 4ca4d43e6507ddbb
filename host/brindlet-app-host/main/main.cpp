#include "brindlet_app_host/entry.hpp"

int main(int argc, char** argv) { return brindlet_app_host::main::run(argc, argv); }
