// webcfg's command line, run by its main (cli/main.cpp) or, on the device,
// by the one program that is also webcfgd (daemon/one_program.cpp).
#pragma once

namespace webcfg {

int commandLine(int argc, char **argv);

}  // namespace webcfg
