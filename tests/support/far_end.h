// A scripted far end for a "sim:line" port: rules of the form "when what the port sent ends with
// this request, answer that reply after a delay", the shape of a modem exchange table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sirolo.h"

namespace siro::test {

class ScriptedFarEnd {
 public:
  explicit ScriptedFarEnd(int32_t port);
  ~ScriptedFarEnd();
  ScriptedFarEnd(const ScriptedFarEnd&) = delete;
  ScriptedFarEnd& operator=(const ScriptedFarEnd&) = delete;

  // When the bytes received since the last answered request end with request, send reply after
  // delay_us. Rules are tried in the order they were added; times < 0 means every time.
  void On(const std::string& request, const std::string& reply, int64_t delay_us = 50'000,
          int times = -1);

  // Everything the port sent, in order.
  const std::string& received() const { return received_; }
  // DTR/RTS/break as each change reached the far end.
  const std::vector<int32_t>& line_changes() const { return line_changes_; }
  int Count(const std::string& needle) const;

 private:
  struct Rule {
    std::string request;
    std::string reply;
    int64_t delay_us;
    int times;
  };
  static void Received(void* context, int32_t port, const uint8_t* data, int32_t count);
  static void ControlLines(void* context, int32_t port, int32_t lines);

  int32_t port_;
  std::vector<Rule> rules_;
  std::string received_;
  std::string pending_;
  std::vector<int32_t> line_changes_;
};

}  // namespace siro::test
