/*
 * Passes the arguments to pullbox_main and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) { return pullbox_main(argc, argv); }
