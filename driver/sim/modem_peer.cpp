// The modem emulator as the far end of a "sim:modem" line.
#include "driver/sim/line.h"
#include "sirolo.h"

namespace sirolo::sim {

std::unique_ptr<Peer> MakeModemPeer(const std::string& /*number*/, int32_t* code) {
  *code = SIROLO_E_UNSUPPORTED;
  return nullptr;
}

}  // namespace sirolo::sim
