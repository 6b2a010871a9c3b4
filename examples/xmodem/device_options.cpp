// The device options in words: RS-485, low latency, the wait for a device.
#include "examples/xmodem/device_options.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace xmodem::program {
namespace {

// Each wait of the driver lasts this long before go_on is asked again.
constexpr int32_t kWaitBoundMs = 100;
constexpr uint32_t kMaxDelayMs = 1000;

// Keeps empty parts, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part;
// ParseRs485 is what skips them.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // At the last part end is npos, and passing it on as the length takes the rest of the text.
    // Otherwise the length is end - start, which leaves the separator out.
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Writes *ms only on success.
bool ParseDelay(const std::string& text, uint32_t* ms) {
  char* end = nullptr;
  // strtoul reports a number out of range through errno and does not clear it on success, so a
  // value left by an earlier call would refuse a good number.
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The whole text must be the number: "2ms" stops at the m and is refused, "1000" passes, "1001"
  // does not. The minus sign is checked here because strtoul accepts one and wraps the value round
  // to unsigned.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > kMaxDelayMs)
    return false;
  *ms = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Collects everything in a local value and writes *mode only when the whole list is good, so a
// caller's mode is unchanged after a failure.
bool ParseRs485(const std::string& list, SiroloRs485* mode, std::string* error) {
  SiroloRs485 wanted{SIROLO_RS485_ENABLED, 0, 0};
  bool rts_named = false;
  bool off = false;
  size_t words = 0;
  for (const std::string& word : Split(list, ',')) {
    // Empty words are not counted, so "off," still passes as off alone.
    if (word.empty()) continue;
    ++words;
    const size_t eq = word.find('=');
    // Without '=' eq is npos and the key is the whole word. The plain words also test eq, so that
    // "off=1" falls through to the unknown words.
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (eq == std::string::npos && key == "off") {
      off = true;
    } else if (eq == std::string::npos && key == "rts-on-send") {
      wanted.flags |= SIROLO_RS485_RTS_ON_SEND;
      rts_named = true;
    } else if (eq == std::string::npos && key == "rts-after-send") {
      wanted.flags |= SIROLO_RS485_RTS_AFTER_SEND;
      rts_named = true;
    } else if (eq == std::string::npos && key == "rx-during-tx") {
      wanted.flags |= SIROLO_RS485_RX_DURING_TX;
    } else if (eq == std::string::npos && key == "terminate") {
      wanted.flags |= SIROLO_RS485_TERMINATE_BUS;
    } else if (key == "delay-before" || key == "delay-after") {
      uint32_t* delay =
          key == "delay-before" ? &wanted.delay_before_send_ms : &wanted.delay_after_send_ms;
      // A delay word without '=' arrives here with an empty value, which ParseDelay refuses.
      if (!ParseDelay(value, delay)) {
        *error = "bad --rs485 " + key + " (0 to " + std::to_string(kMaxDelayMs) + " ms)";
        return false;
      }
    } else {
      *error = "bad --rs485 word " + word +
               " (rts-on-send, rts-after-send, rx-during-tx, terminate, delay-before=MS, "
               "delay-after=MS, off)";
      return false;
    }
  }
  // Decided after the loop, so the place of off in the list does not matter; "off,off" counts two
  // words and is refused.
  if (off) {
    if (words > 1) {
      *error = "--rs485=off takes no other word";
      return false;
    }
    *mode = SiroloRs485{0, 0, 0};
    return true;
  }
  // "delay-before=2" therefore gets RTS on while sending, whereas "rts-after-send" alone leaves
  // that bit clear.
  if (!rts_named) wanted.flags |= SIROLO_RS485_RTS_ON_SEND;
  *mode = wanted;
  return true;
}

std::string DescribeRs485(const SiroloRs485& mode) {
  if ((mode.flags & SIROLO_RS485_ENABLED) == 0) return "RS-485 off";
  auto on_off = [&](uint32_t bit) { return (mode.flags & bit) != 0 ? "on" : "off"; };
  std::string text = std::string("RS-485 on: RTS ") + on_off(SIROLO_RS485_RTS_ON_SEND) +
                     " while sending, " + on_off(SIROLO_RS485_RTS_AFTER_SEND) + " after, " +
                     std::to_string(mode.delay_before_send_ms) + " ms before, " +
                     std::to_string(mode.delay_after_send_ms) + " ms after";
  if ((mode.flags & SIROLO_RS485_RX_DURING_TX) != 0) text += ", receiving while sending";
  if ((mode.flags & SIROLO_RS485_TERMINATE_BUS) != 0) text += ", bus terminated";
  return text;
}

// On success the text describes what the driver handed back in taken, which may differ from the
// request; on a refused configuration it describes the request.
bool ApplyRs485(int32_t port, const SiroloRs485& mode, std::string* said) {
  SiroloRs485 taken{};
  int32_t code = SiroloSetRs485(port, &mode, &taken);
  if (code == 0) {
    *said = DescribeRs485(taken);
    return true;
  }
  if (code == SIROLO_E_UNSUPPORTED)
    *said = "RS-485: not supported by this device";
  else if (code == SIROLO_E_CONFIG)
    *said = "RS-485: the device refused " + DescribeRs485(mode);
  else
    *said = std::string("RS-485: ") + SiroloErrorText(code);
  return false;
}

std::string ApplyLowLatency(int32_t port) {
  uint32_t applied = 0;
  int32_t code = SiroloSetLowLatency(port, 1, &applied);
  if (code == SIROLO_E_UNSUPPORTED)
    return "low latency: not supported by this device; going on without it";
  if (code == SIROLO_E_PERMISSION)
    return "low latency: this user may not set the adapter's latency timer; going on without it";
  if (code != 0)
    return std::string("low latency: ") + SiroloErrorText(code) + "; going on without it";
  // With both bits set the line reads "low latency: the kernel's low-latency flag on, the latency
  // timer at 1 ms"; the comma appears only when the flag came first.
  std::string text = "low latency:";
  if ((applied & SIROLO_LATENCY_FLAG) != 0) text += " the kernel's low-latency flag on";
  if ((applied & SIROLO_LATENCY_TIMER) != 0)
    text +=
        std::string((applied & SIROLO_LATENCY_FLAG) != 0 ? "," : "") + " the latency timer at 1 ms";
  if (applied == 0) text += " nothing could be set";
  return text;
}

int32_t WaitForDevice(const std::string& device, const std::function<bool()>& go_on,
                      const std::function<void(const std::string&)>& say) {
  bool said_waiting = false;
  bool said_permission = false;
  // The first pass has a bound of 0, so a device that is already there returns before anything is
  // said; later passes wait up to kWaitBoundMs each.
  for (int32_t bound = 0;; bound = kWaitBoundMs) {
    int32_t code = SiroloWaitDevice(device.c_str(), bound);
    if (code == 0) return 0;
    // Only a missing device or a lack of permission can change with time, so any other code ends
    // the wait at once.
    if (code != SIROLO_E_NO_DEVICE && code != SIROLO_E_PERMISSION) return code;
    if (!said_waiting) {
      say("waiting for " + device);
      said_waiting = true;
    }
    if (code == SIROLO_E_PERMISSION && !said_permission) {
      say(device + " is there, but this user may not open it (yet)");
      said_permission = true;
    }
    if (!go_on()) return -1;
  }
}

}  // namespace xmodem::program
