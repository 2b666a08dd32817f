// One subcommand of kespack: main registers each with its App and runs the one parsed.
// A subcommand lives in a function `Command AddNAME(CLI::App& app)` that adds its options
// (kept in the closure of run) and returns what runs it.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace pack {

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

}  // namespace pack
