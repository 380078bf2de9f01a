#include "tovrin.h"

int doesChanExist(std::string_view) { return 0; }
void buildChanTable(std::string_view) {}
int inPath(const std::vector<RTable>&, uint32_t, uint32_t, uint32_t) { return 0; }
