#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/log_file.h"
#include "platform/utf8_paths.h"

int main(int argc, char** argv) {
  int status = tess::runShell(tess::commandLineArgs(argc, argv));
  tess::flushLog();
  // Background tasks are not waited for: end without running destructors under their feet.
  std::_Exit(status);
}
