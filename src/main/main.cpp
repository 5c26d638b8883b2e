// The program entry: hands the command line to app::Run.

#include <string>
#include <vector>

#include "main/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::Run(argc > 0 ? argv[0] : "StreamerBot-Brindle", args);
}
