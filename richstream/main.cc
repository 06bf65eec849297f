// richstream: reads a text/richtext body on standard input and writes it
// as an ATK text datastream on standard output.  Arguments are ignored.
//
// Exit status 0 after a complete run; 1, with a one-line message, when
// standard input could not be read or standard output could not be written
// (a datastream cut short must never pass for a whole one).
#include <csignal>
#include <cstdio>
#include <cstring>

#include "byte_io.h"
#include "converter.h"

namespace {
richstream::FdSource input(0);
richstream::FdSink output(1);
}  // namespace

int main() {
  // A reader that went away is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  richstream::convert(input, output);

  int status = 0;
  if (input.error() != 0) {
    std::fprintf(stderr, "richstream: cannot read standard input: %s\n",
                 std::strerror(input.error()));
    status = 1;
  }
  if (output.failed()) {
    std::fprintf(stderr, "richstream: cannot write standard output: %s\n",
                 std::strerror(output.error()));
    status = 1;
  }
  return status;
}
