// Streams a hostile or careless Telnet peer sends, each with the data a receiver must make of it:
// subnegotiations of any length and with anything inside them are never data, and the data
// around them is all kept. Every stream ends with nothing unfinished. Header only, shared by the
// decoder's tests and the ports' end-to-end tests.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace siro::test {

struct HostileTelnet {
  const char* name;
  std::string stream;
  std::string data;
};
inline void PrintTo(const HostileTelnet& h, std::ostream* os) {
  *os << h.name;
}

inline std::vector<HostileTelnet> HostileTelnetStreams() {
  const std::string iac(1, '\xFF');
  const std::string sb = iac + '\xFA', se = iac + '\xF0';
  std::string mixed;  // 300 payload bytes of every value, IACs doubled
  for (int i = 0; i < 300; ++i) {
    const char c = static_cast<char>(i * 7);
    mixed += c;
    if (c == '\xFF') mixed += c;
  }
  return {
      // A notification a megabyte long: consumed to its end, none of it data.
      {"MegabyteSubnegotiation", "<" + sb + ",k" + std::string(1 << 20, 'A') + se + ">", "<>"},
      {"LongerThanKept", "[" + sb + ",e" + mixed + se + "]", "[]"},
      // IAC before a byte below SE is data outside a subnegotiation, but not inside one.
      {"IacBelowSeInsideSubnegotiation", sb + ",\xFF\x01" + "abc" + se + "next", "next"},
      {"CommandsInsideSubnegotiation",
       "1" + sb + ",\x05" + iac + "\xF1x" + iac + "\xFB" + std::string(1, '\0') + "y" + sb +
           ",\x05" + iac + "\xFD" + se + "2",
       "12"},
      {"NegotiationsAndCommandsBetweenData",
       "<1>" + iac + "\xFB\xC8" + iac + "\xFD\xC9<2>" + iac + "\xF1" + iac + "\xF3" + iac + "\xF9" +
           se + "<3>",
       "<1><2><3>"},
      {"IacBeforeNoCommandIsData", "a" + iac + "A" + iac + std::string(1, '\0') + "b",
       "a" + iac + "A" + iac + std::string(1, '\0') + "b"},
      {"DoubledIacs", iac + iac + "x" + iac + iac + iac + iac, "\xFFx\xFF\xFF"},
      // Another option's, option 255's, one without an option, a COM-PORT answer cut short.
      {"OtherSubnegotiations",
       sb + "\x18\x01" + se + sb + iac + iac + "q" + se + sb + se + sb + ",e\x01" + se + "z", "z"},
      {"DoubledIacsBeforeTheEnd", sb + ",k" + iac + iac + iac + iac + se + "q", "q"},
  };
}

}  // namespace siro::test
