/*
 * Passes the arguments on and exits with the returned status.
 */
#include "TessalyAutoFill/AutoFillProgram.hpp"

int main(int argc, char** argv) { return tessaly::runAutoFillProgram(argc, argv); }
