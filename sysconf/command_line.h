// sysconf's command line, run by its main (sysconf/sysconf.cpp) or, on the
// device, by the one program that is also webcfgd (daemon/one_program.cpp).
#pragma once

namespace sysconfig {

int commandLine(int argc, char **argv);

}  // namespace sysconfig
