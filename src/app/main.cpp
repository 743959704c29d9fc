#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell.h"
#include "core/log_file.h"

int main(int argc, char** argv) {
  int status = tess::runShell(std::vector<std::string>(argv, argv + argc));
  tess::flushLog();
  // Background tasks are not waited for: end without running destructors under their feet.
  std::_Exit(status);
}
