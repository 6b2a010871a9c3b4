// The driver's extensions on POSIX: weak references, which the dynamic loader fills from the
// libsirolo it loads, and leaves null where that driver lacks them.
#include "lowdriver/extensions.h"
#include "sirolo.h"

#pragma weak SiroloTimerCheckBounded
#pragma weak SiroloWakeWaiters

namespace siro::low {

Extensions FindExtensions() {
  return {&SiroloTimerCheckBounded, &SiroloWakeWaiters};
}

}  // namespace siro::low
