// The updater executable.
#include "korvane.h"

int main(int argc, char** argv) { return korvane::korvane_main(argc, argv); }
