// The far ends that the simulation itself provides.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "driver/sim/line.h"
#include "sirolo.h"

namespace sirolo::sim {

// "sim:line": the far end is a program, through an inbox it takes from or callbacks it sets.
class ScriptedPeer : public Peer {
 public:
  void Received(const uint8_t* data, uint32_t n) override;
  void ControlLines(int32_t lines) override;
  void Wake() override;

  void SetFarEnd(const SiroloFarEnd* far_end, void* context);
  int32_t Take(uint8_t* out, int32_t max, int64_t* times);
  int32_t Pending() const { return static_cast<int32_t>(inbox_.size()); }
  int32_t TakeLineChanges(int32_t* lines, int64_t* times, int32_t max);

 private:
  SiroloFarEnd far_end_{};
  void* context_ = nullptr;
  bool has_far_end_ = false;
  std::deque<std::pair<uint8_t, int64_t>> inbox_;
  std::deque<std::pair<int32_t, int64_t>> line_changes_;
};

// "sim:loopback": a plug that sends back what the port sends and ties DTR to DSR and CD, RTS to
// CTS.
class LoopbackPeer : public Peer {
 public:
  void Received(const uint8_t* data, uint32_t n) override;
  void ControlLines(int32_t lines) override;

 private:
  bool breaking_ = false;
};

// "sim:null-modem:<n>": one end of a cable; the port that opens the same n second is the other.
std::unique_ptr<Peer> MakeNullModemPeer(const std::string& cable, int32_t* code);

// In a child made by fork(): the cables' ends are the parent's ports, none the child's.
void ForgetCablesInChild();

}  // namespace sirolo::sim
