// build/sonmira: the command-line tool (see tools/sonmira/lib/tool.h).
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "tools/sonmira/lib/struct_registry.h"
#include "tools/sonmira/lib/tool.h"

int main(int argc, char** argv) {
  using namespace sonmira::tool;
  // Standard error doubles as the progress stream only when it is a terminal; redirected to a log,
  // it leaves the field null.
  ToolContext context{std::cout, std::cerr, isatty(STDERR_FILENO) ? stderr : nullptr,
                      tool_struct_registry()};
  const int status = tool_main(argc, argv, context);
  std::cout.flush();
  return status;
}
