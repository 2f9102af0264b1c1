/*
 * Installs the out-of-memory handler before runVorn makes its allocations.
 */
#include <new>

#include "app/driver.h"
#include "app/signals.h"

int main(int argc, char** argv) {
  std::set_new_handler(vorn::outOfMemory);
  return vorn::runVorn(argc, argv);
}
