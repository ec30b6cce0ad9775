#include "core/proc.h"

int main() {
  VLIBCProcInit();
  return 0;
}
