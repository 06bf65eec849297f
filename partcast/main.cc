// partcast: splits a mail message into MIME message/partial parts.
#include "split.h"

int main(int argc, char** argv) { return partcast_main(argc, argv); }
