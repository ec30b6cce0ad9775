#include "updater/driver.h"

int main(int argc, char** argv) {
  // The exit status is the result code; -1 becomes 255.
  return UPDTMain(argc, argv) & 0xFF;
}
