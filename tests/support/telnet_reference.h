// A reference for the Telnet decoder: a whole stream decoded by looking ahead in it, with no
// state kept between calls and no limit but the payload kept, into the events a sink would see.
//
// The rules: IAC IAC is a data byte 0xFF; IAC and a verb (WILL, WONT, DO, DONT) take the next
// byte as their option; IAC SB opens a subnegotiation that only IAC SE closes, in which IAC IAC is
// 0xFF and any other IAC pair spoils it (a spoiled one, or one without an option, is not
// reported); of its payload only the first `keep` bytes are reported; IAC and any other byte from
// SE up is a command; IAC and a byte below SE, outside a subnegotiation, are both data. Whatever
// is left unfinished at the end yields nothing. Header only, no test framework, so that the fuzz
// target shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace siro::test {

// One event as text: "d" and a run of data (runs next to each other merged), "n" verb option,
// "s" option payload, "c" command.
using TelnetEvents = std::vector<std::string>;

inline TelnetEvents DecodeTelnetWhole(const uint8_t* in, size_t n, size_t keep) {
  constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251;
  TelnetEvents out;
  auto data = [&](uint8_t byte) {
    if (out.empty() || out.back()[0] != 'd') out.emplace_back("d");
    out.back().push_back(static_cast<char>(byte));
  };
  auto event = [&](char kind, std::string what) { out.push_back(kind + what); };
  size_t i = 0;
  while (i < n) {
    if (in[i] != kIac) {
      data(in[i++]);
      continue;
    }
    if (i + 1 == n) break;
    const uint8_t command = in[i + 1];
    if (command == kIac) {
      data(kIac);
      i += 2;
    } else if (command >= kWill) {
      if (i + 2 == n) break;
      event('n', {static_cast<char>(command), static_cast<char>(in[i + 2])});
      i += 3;
    } else if (command == kSb) {
      // The bytes up to IAC SE, read in IAC pairs.
      std::string body;
      bool spoiled = false;
      bool closed = false;
      size_t j = i + 2;
      while (j < n) {
        if (in[j] != kIac) {
          body.push_back(static_cast<char>(in[j++]));
          continue;
        }
        if (j + 1 == n) break;
        if (in[j + 1] == kSe) {
          closed = true;
          j += 2;
          break;
        }
        if (in[j + 1] == kIac) {
          body.push_back(static_cast<char>(kIac));
        } else {
          spoiled = true;
        }
        j += 2;
      }
      if (!closed) break;
      // The option is the body's first byte; a body that is empty had none.
      if (!spoiled && !body.empty()) event('s', body.substr(0, 1) + body.substr(1, keep));
      i = j;
    } else if (command >= kSe) {
      event('c', std::string(1, static_cast<char>(command)));
      i += 2;
    } else {
      data(kIac);
      data(command);
      i += 2;
    }
  }
  return out;
}

// The data bytes alone.
inline std::string TelnetDataOf(const TelnetEvents& events) {
  std::string data;
  for (const std::string& e : events) {
    if (e[0] == 'd') data.append(e, 1, std::string::npos);
  }
  return data;
}

}  // namespace siro::test
