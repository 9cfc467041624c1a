/*
 * Passes the command line straight to daemonMain and returns its result as the exit status.
 */
#include "daemon/daemon_main.h"

int main(int argc, char **argv) { return webcfgd::daemonMain(argc, argv); }
