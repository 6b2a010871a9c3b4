// The seam between the driver's port table and the code that moves bytes for one kind of device.
//
// A backend is made when a port opens (OpenBackend picks one by device name) and destroyed after
// Close. The driver calls Apply, SetControlLines and SetBreak with the port's control mutex held;
// TransmitQueued, ReceiveDrained, ReceiveFlushed, FlushTransmit, TransmitterEmpty and
// QueuedInDevice from the data paths without it, on any thread, so each serialises what it
// shares with the others. The opening's first Apply and SetControlLines, and Drain and Close,
// run with no other member running and the control mutex let go: nothing else can reach the
// backend then, and no other call waits for the device meanwhile.
//
// A backend that finds its device gone (unplugged, hung up, a server that vanished) tells the
// port with DriverPort::MarkDeviceGone, from any thread: the driver core then answers
// SIROLO_E_DEVICE_GONE on the port's operations, shows the lines down and ends the waits on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/core/activity.h"
#include "siro_records.h"
#include "sirolo.h"

namespace sirolo {

class DriverPort;

class Backend {
 public:
  virtual ~Backend() = default;

  // Carries speed, data format, flow control and flow characters of config to the line.
  // Return 0, or a driver code when the device cannot take them (nothing changed then).
  virtual int32_t Apply(const PortControlBlock& config) = 0;

  // Sets DTR and RTS as asked. A device without modem lines treats this as done: return 0.
  virtual int32_t SetControlLines(bool dtr, bool rts) = 0;

  // Starts (on) or ends a break on the line. Return 0 or a driver code.
  virtual int32_t SetBreak(bool on) = 0;

  // The application queued bytes in the transmit ring. Must not block.
  virtual void TransmitQueued() = 0;

  // The application took bytes from the receive ring; flow control may let the far end go on.
  virtual void ReceiveDrained() {}

  // The application discarded the receive ring; drop what the device still holds for it too.
  virtual void ReceiveFlushed() {}

  // Discards what waits in the transmit ring, as its consumer. Return 0 or a driver code.
  virtual int32_t FlushTransmit() = 0;

  // True once every queued byte has left the device. Return 0, or a driver code when the state
  // cannot be read (a device that went away).
  virtual int32_t TransmitterEmpty(bool* empty) = 0;

  // Bytes that have left the transmit ring but not yet the device: a kernel's output queue, a
  // character on its way. 0 when the device cannot tell.
  virtual uint32_t QueuedInDevice() { return 0; }

  // The port is about to close: lets the device send what the transmit ring and the device still
  // hold, waiting until the transmitter is empty or the device gone, and no longer than
  // limits.bound_us in all, nor than limits.stall_us after the last byte moved (left the ring or
  // the device), nor past port.DrainCut(); what is left then is discarded (FlushTransmit). The
  // port accepts no new call meanwhile. This one waits on the real clock, polling
  // TransmitterEmpty and QueuedInDevice; a backend whose time is not the real clock's replaces
  // it.
  struct DrainLimits {
    int64_t bound_us;
    int64_t stall_us;
  };
  virtual void Drain(DriverPort& port, const DrainLimits& limits);

  // Stops all I/O. After it returns the backend touches neither ring again. hang_up: drop DTR
  // and RTS on the way out.
  virtual void Close(bool hang_up) = 0;

  // ---- Optional: what some devices offer beyond the line settings (sirolo.h) ----
  // Each default answers as a device without the facility does. Like the members above, they
  // are called with the control mutex held, on a port whose device has not gone as far as the
  // driver knows.

  // The bit rate the line runs at after Apply(config), as the device reports it: 0, or a driver
  // code when it cannot be read. The default is the rate config asks for, for a device that
  // takes every rate as asked (or cannot tell otherwise).
  virtual int32_t ReadBitRate(const PortControlBlock& config, int32_t* rate);

  // The device's RS-485 mode; Set changes the bits and delays of SiroloRs485 only, keeping what
  // else the device holds, and gives the mode the device took in *taken. Return 0 or a driver
  // code; SIROLO_E_UNSUPPORTED without the mode.
  virtual int32_t GetRs485(SiroloRs485* /*mode*/) { return SIROLO_E_UNSUPPORTED; }
  virtual int32_t SetRs485(const SiroloRs485& /*mode*/, SiroloRs485* /*taken*/) {
    return SIROLO_E_UNSUPPORTED;
  }

  // Asks for the least latency the device offers (on), or for its usual one; *applied the
  // SIROLO_LATENCY_* bits in effect afterwards. Get: the bits in effect and the adapter's timer
  // (-1 for none). Return 0 or a driver code; SIROLO_E_UNSUPPORTED without either facility.
  virtual int32_t SetLowLatency(bool /*on*/, uint32_t* /*applied*/) { return SIROLO_E_UNSUPPORTED; }
  virtual int32_t GetLowLatency(uint32_t* /*state*/, int32_t* /*timer_ms*/) {
    return SIROLO_E_UNSUPPORTED;
  }

  // A timer check of the port is about to sleep on the application's thread until something
  // happens on the port (look: the counts it saw) or timeout_us pass. A backend that can wait
  // on its device itself meanwhile, and so hand what arrives to the waiting thread without a
  // thread of its own in between, does so and returns true: it receives what the device brings
  // into the receive ring on this thread, and ends its sleep at every wake-up of the port's
  // sleepers too (BeginHookedSleep). False: the check sleeps on the port's count as ever.
  // Called inside a data call, so that the device stays open meanwhile.
  virtual bool AwaitDevice(const ActivityLook& /*look*/, int64_t /*timeout_us*/) { return false; }
};

// One kind of device as a host's build offers it: the names it takes and how to open one. Each
// host lists the schemes of its build in one table (host::Backends, driver/posix/host.cpp and
// driver/win32/host.cpp), which the core consults; the core names no backend itself.
struct BackendScheme {
  // What the scheme is, for readers: "sim", "tty", "net", "com".
  const char* name;
  // Whether device is this scheme's kind of name at all ("sim:...", an absolute path): such a
  // name goes to this scheme's open, which may still refuse it.
  bool (*claims)(const std::string& device);
  // Whether device is a well-formed name of this scheme: what the device map accepts.
  bool (*well_formed)(const std::string& device);
  // Makes and opens the backend for device on port; on failure null with *code set.
  std::unique_ptr<Backend> (*open)(DriverPort& port, const std::string& device, int32_t* code);
};

// Makes and opens the backend for device on port, through the first scheme of the host's table
// that claims the name. On failure returns null with *code set (SIROLO_E_DEVICE_NAME when no
// scheme claims it).
std::unique_ptr<Backend> OpenBackend(DriverPort& port, const std::string& device, int32_t* code);

// Whether some scheme of the host's table takes device as a well-formed name.
bool IsWellFormedDeviceName(const std::string& device);

}  // namespace sirolo
