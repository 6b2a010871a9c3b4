// Text that came from the line (a file name a sender chose, a modem's words, a device's names),
// made safe to print on a terminal. A far end chooses those bytes, and a terminal takes escape
// sequences among them as commands: a title set, the screen redrawn, keys remapped.
#pragma once

#include <string>
#include <string_view>

namespace xmodem {

// text with every byte that a terminal might act on written as \xNN: the control characters
// (below 0x20, and 0x7F), the C1 controls in their UTF-8 form (U+0080 to U+009F) and every byte
// that is not part of valid UTF-8 (a lone 0x9B is a CSI to an 8-bit terminal). Printable ASCII
// and valid UTF-8 stay as they are, and so does a text already made printable: the result holds
// nothing this function would change.
std::string Printable(std::string_view text);

}  // namespace xmodem
