/*
 * Fuzz entry point that replays each input as datagrams from the daemon's neighbours.
 */
#include "tovrin_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrin_driver::feedDatagrams(data, size);
  // libFuzzer expects 0 for every input it keeps.
  return 0;
}
