// The run's order: the command line read, then packing, unpacking, testing or listing.
#pragma once

namespace vorn {

// Runs the program on its arguments and returns the process's exit code. All output goes to
// standard output.
int runVorn(int argc, char** argv);

}  // namespace vorn
