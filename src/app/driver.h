// The command-line driver: choice of mode, packing, and extracting/comparing.
#pragma once

namespace vorn {

// Runs the program on its arguments and returns the process's exit code. All output goes to
// standard output.
int runVorn(int argc, char** argv);

// Prints "Out of memory" and ends the process with exit code 1. Installed as the new-handler.
[[noreturn]] void outOfMemory();

}  // namespace vorn
