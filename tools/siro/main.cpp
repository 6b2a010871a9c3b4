// siro: serial devices and Hayes modems from a terminal, on the siro library.
//
//   siro COMMAND [OPTIONS] ARGUMENTS...      siro COMMAND --help tells each one
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "examples/xmodem/program.h"
#include "siro.h"
#include "tools/siro/cli.h"
#include "tools/siro/host.h"
#include "tools/siro/signals.h"

namespace {

using siro::cli::kOk;
using siro::cli::kUsage;

// Send and Receive give the shared transfer programs the signature that Subcommand::run needs, and
// the name the user typed.
int Send(const std::vector<std::string>& args) {
  return xmodem::program::Send({"siro send", true}, args);
}
int Receive(const std::vector<std::string>& args) {
  return xmodem::program::Receive({"siro recv", true}, args);
}

// run gets the words after the command's name and returns the exit status.
struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* summary;
};

// Help prints the entries in this order and main looks commands up here, so one entry both
// documents a command and makes it callable.
const Subcommand kSubcommands[] = {
    {"list", &siro::cli::List, "list the serial devices by their stable names, with what they are"},
    {"at", &siro::cli::At, "send AT commands and show the replies: siro at sim:modem ATI"},
    {"sreg", &siro::cli::Sreg, "show or set a modem's S-register: siro sreg DEVICE 7 [45]"},
    {"dial", &siro::cli::Dial, "dial a number and show the result and speeds"},
    {"hangup", &siro::cli::Hangup, "end a modem's call"},
    {"term", &siro::cli::Term, "a terminal on the device (C-a h shows its keys, C-a C-x quits)"},
    {"send", &Send, "send files with XMODEM or YMODEM"},
    {"recv", &Receive, "receive files with XMODEM or YMODEM"},
};

// The stream is the caller's choice: stdout for help that was asked for, stderr when it follows a
// wrong command line.
void Help(FILE* out) {
  std::fprintf(out,
               "usage: siro COMMAND [OPTIONS] ARGUMENTS...\n"
               "Serial devices and Hayes modems from a terminal.\n\n");
  // Names are padded to 8 columns; a longer one would push its summary out of line.
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
  std::fprintf(out, "\n%ssiro COMMAND --help tells each command; siro --version the version.\n%s",
               siro::cli::kToolDevicesHelp, siro::cli::kToolEndingHelp);
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before argv[1] and argv + 2 are used: with no arguments the range below would
  // start past its end.
  if (argc < 2) {
    Help(stderr);
    return kUsage;
  }
  std::string first = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (first == "--help" || first == "-h") {
    Help(stdout);
    return kOk;
  }
  if (first == "--version" || first == "-V") {
    std::printf("siro %s\n", SIRO_VERSION_STRING);
    return kOk;
  }
  // "siro help dial" is turned into "siro dial --help", so each command's help text has one
  // source. The name is copied out before rest is replaced, and words after it are dropped.
  if (first == "help") {
    if (rest.empty()) {
      Help(stdout);
      return kOk;
    }
    first = rest[0];
    rest = {"--help"};
  }
  for (const Subcommand& s : kSubcommands) {
    if (first != s.name) continue;
    int status = s.run(rest);
    // The command's port is closed by now, the device put back. send and recv catch signals
    // of their own, cancel the transfer and exit 1.
    if (siro::cli::Stopped()) {
      // The message goes out before the process ends by the signal, in the order the help text
      // gives.
      siro::cli::Say(s.name, "interrupted");
      siro::cli::EndBySignal();
    }
    return status;
  }
  // "siro help NAME" with an unknown NAME arrives here too, and the message then shows NAME.
  std::fprintf(stderr, "siro: no command %s\n", first.c_str());
  Help(stderr);
  return kUsage;
}
