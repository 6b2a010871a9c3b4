// What transfer offers the subsystems above it, besides the exported functions of siro.h.
#pragma once

#include <cstdint>

#include "siro.h"

namespace siro {

// True when byte is one of the port's terminator characters (read afresh on every call).
bool IsTerminator(const PortExtension* ext, unsigned char byte);

}  // namespace siro
