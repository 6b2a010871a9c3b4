// Port access: finding an open port's records, and the default modem profile a port opens with.
// Used by every subsystem above.
#pragma once

#include <cstdint>

#include "siro.h"

namespace siro {

// The port's control block, or null when it is not open. Asks the driver every time.
inline PortControlBlock* FindPcb(int32_t port) { return SiroGetPcb(port); }

// The extension of an open port's control block.
inline PortExtension* ExtensionOf(PortControlBlock* pcb) { return pcb->extension; }

// The extension of an open port, or null.
inline PortExtension* FindExtension(int32_t port) {
  PortControlBlock* pcb = FindPcb(port);
  return pcb != nullptr ? ExtensionOf(pcb) : nullptr;
}

// Where each of the profile's texts lies, how large its field is, and what it holds at first.
struct ProfileText {
  uint16_t offset;
  uint16_t size;
  const char* initial;
};
extern const ProfileText kProfileTexts[SIRO_MODEM_STRING_COUNT];

// The profile's delays at first, in milliseconds.
extern const int32_t kProfileDelaysMs[SIRO_MODEM_VALUE_COUNT];

// Fills profile with the default texts and the delays in ticks of resolution_ms.
void FillDefaultProfile(ModemProfile* profile, int32_t resolution_ms);

// The terminators a port opens with: CR, LF and the zero after them.
extern const unsigned char kDefaultTerminators[3];

}  // namespace siro
