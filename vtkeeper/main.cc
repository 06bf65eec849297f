// vtkeeper: console screen save and restore helper, installed set-user-ID
// to the superuser and driven by a parent program over standard input and
// output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "console_system.h"
#include "keeper.h"

int main(int argc, char** argv) {
  // The protocol and message descriptors must be ours: a device opened into
  // a descriptor the caller left closed would receive the replies.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return 0;
  }
  // A parent that goes away ends the helper through a failed write.
  signal(SIGPIPE, SIG_IGN);
  PosixConsoleSystem sys;
  return keeper_run(sys, argc, argv);
}
