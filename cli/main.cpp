/*
 * Passes the arguments to commandLine, whose result is the exit status.
 */
#include "cli/command_line.h"

int main(int argc, char **argv) { return webcfg::commandLine(argc, argv); }
