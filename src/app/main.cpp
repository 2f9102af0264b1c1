#include <new>

#include "app/driver.h"

int main(int argc, char** argv) {
  std::set_new_handler(vorn::outOfMemory);
  return vorn::runVorn(argc, argv);
}
