// The leak checker's list for test binaries and fuzz replays, linked into each of
// them by the build (never into a library: a library's definition would clash
// with the one a program or a test file gives).
//
// libx265 3.5 keeps a few of the buffers it allocates for every opened encoder
// (its frame filter's rows and copied parameter strings) after the encoder is
// closed: about 30 KB per encoder. Any test that opens an HEVC encoder would end
// in a leak report without this.
//
// Weak, so that a test file needing a list of its own (SDL's D-Bus connection,
// a GTK window's caches) defines it and is the one the checker reads.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
