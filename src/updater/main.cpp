// orvello-updater: finishes an update that the desktop program staged (see updater/helper.h).
#include <string>
#include <vector>

#include "updater/helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvello::updater::Run(args);
}
