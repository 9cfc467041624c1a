// The daemon's command line, run by the program's main (daemon/program.cpp)
// or, on the device, by the one program that is also sysconf
// (daemon/one_program.cpp).
#pragma once

namespace webcfgd {

int daemonMain(int argc, char **argv);

}  // namespace webcfgd
