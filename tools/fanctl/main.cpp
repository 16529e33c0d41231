// fanctl: the application's side of the fan-control helper contract, from a terminal.
#include <array>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fanctl/Command.h"
#include "tools/fanctl/CurvePreview.h"

namespace {

// Every subcommand; a new one is a Command and a line here.
constexpr std::array kCommands{fanctl::curvePreviewCommand};

void printUsage(std::ostream& stream) {
  stream << "usage: fanctl <command> [arguments]\n\ncommands:\n";
  for (const auto& command : kCommands) {
    const std::string invocation = std::string(command.name) + " " + std::string(command.arguments);
    stream << "  " << invocation << std::string(invocation.size() < 30 ? 30 - invocation.size() : 1, ' ')
           << command.summary << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.empty()) {
    printUsage(std::cerr);
    return fanctl::exitUsage;
  }
  const std::string_view name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(std::cout);
    return fanctl::exitSuccess;
  }
  for (const auto& command : kCommands) {
    if (command.name == name) {
      return command.run({arguments.begin() + 1, arguments.end()}, std::cout, std::cerr);
    }
  }
  std::cerr << "fanctl: unknown command '" << name << "'\n";
  printUsage(std::cerr);
  return fanctl::exitUsage;
}
