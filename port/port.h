// Port access: finding an open port's records, and the default modem profile a port opens with.
// Used by every subsystem above.
#pragma once

#include <atomic>
#include <cstdint>

#include "lowdriver/lowdriver.h"
#include "siro.h"

namespace siro {

// The port's control block, or null when it is not open. Asks the driver every time, as
// SiroGetPcb does.
inline PortControlBlock* FindPcb(int32_t port) { return low::Lookup(port); }

// The extension of an open port's control block. An atomic read: a control block outlives its
// openings, and the driver sets this field up again at the next one.
inline PortExtension* ExtensionOf(PortControlBlock* pcb) {
  return std::atomic_ref<PortExtension*>(pcb->extension).load(std::memory_order_acquire);
}

// The extension of an open port, or null.
inline PortExtension* FindExtension(int32_t port) {
  PortControlBlock* pcb = FindPcb(port);
  return pcb != nullptr ? ExtensionOf(pcb) : nullptr;
}

// The serial number InitializePort gives each opening of a port, kept in the extension's field at
// offset 176; never 0 for an opening of the library's. The driver hands out the same control block
// and extension whenever a port id is opened again, so only this number tells two openings apart.
inline uint32_t SerialOf(PortExtension* ext) {
  return std::atomic_ref<uint32_t>(ext->reserved_176).load(std::memory_order_acquire);
}

// One opening of a port, which is what a call holds on to across its waits instead of pointers
// into the port's records: every callback run inside a wait (time-out function, window procedure,
// data-stream function, poll function) may close the port, or close it and open it again with
// other buffers, and a call belongs to the opening it began on.
class Opening {
 public:
  // The port's opening as it is now; for a port that is not open, an opening that is never
  // current.
  explicit Opening(int32_t port) : Opening(port, FindPcb(port)) {}
  // The same, from the port's control block as just looked up (null when not open).
  Opening(int32_t port, PortControlBlock* pcb) : port_(port) {
    PortExtension* ext = pcb != nullptr ? ExtensionOf(pcb) : nullptr;
    open_ = ext != nullptr;
    serial_ = open_ ? SerialOf(ext) : 0;
  }

  int32_t port() const { return port_; }
  // The control block, looked up afresh, while the port is still open as this opening; else null.
  PortControlBlock* Pcb() const {
    if (!open_) return nullptr;
    PortControlBlock* pcb = FindPcb(port_);
    if (pcb == nullptr) return nullptr;
    PortExtension* ext = ExtensionOf(pcb);
    return ext != nullptr && SerialOf(ext) == serial_ ? pcb : nullptr;
  }
  PortExtension* Extension() const {
    PortControlBlock* pcb = Pcb();
    return pcb != nullptr ? ExtensionOf(pcb) : nullptr;
  }
  bool IsCurrent() const { return Pcb() != nullptr; }

 private:
  int32_t port_;
  bool open_;
  uint32_t serial_;
};

// The registered data strings' list that the library stored in a port's user slot 2 (null for
// none), noted here too so that closing the port finds it when the slot cannot be read.
DataStringList* KeptDataStrings(int32_t port);
// Notes list as the port's; false for an id the driver serves no port for.
bool KeepDataStrings(int32_t port, DataStringList* list);
// Forgets the note when it is still of list (a later opening of the port may have noted its own).
void ForgetDataStrings(int32_t port, DataStringList* list);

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
