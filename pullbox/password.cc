#include "password.h"

const char* read_password(const char*) { return ""; }  // provisional
