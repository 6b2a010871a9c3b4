// siro term on Windows: not built yet.
#include <cstdio>

#include "tools/siro/cli.h"

namespace siro::cli {

int Term(const std::vector<std::string>&) {
  std::fprintf(stderr, "siro term: not built for Windows yet\n");
  return kUsage;
}

}  // namespace siro::cli
