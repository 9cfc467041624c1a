/*
 * Passes the process's arguments to sysconfig::commandLine and returns its result as the exit
 * status.
 */
#include "sysconf/command_line.h"

int main(int argc, char **argv) { return sysconfig::commandLine(argc, argv); }
