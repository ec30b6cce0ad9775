// The driver: start-up, the command line and the choice of the one job of this run.
#pragma once

// The whole program: start-up, options, mode selection. Returns the run's result code.
[[nodiscard]] int UPDTMain(int argc, char** argv);
