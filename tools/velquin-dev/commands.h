// velquin-dev: a developer and test tool. Each group of subcommands lives in its own file and
// registers itself here with a static Registrar.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velquin_dev {

// Runs a subcommand; args exclude the program and the subcommand name. Returns the exit code.
using Handler = std::function<int(const std::vector<std::string>& args)>;

struct Registrar {
  Registrar(std::string name, std::string usage, Handler handler);
};

// Prints a JSON value (one line) to stdout.
void print_json_line(const std::string& json_text);
// Prints the system's own error text to stderr and returns the exit code 1.
int fail(const std::string& text);

}  // namespace velquin_dev
