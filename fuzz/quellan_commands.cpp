/*
 * Each fuzz input goes to the driver, which builds a fresh server.
 */
#include "quellan_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quellan_driver::feedCommands(data, size);
  return 0;
}
