#pragma once

namespace tessaly {

// Reads one request from standard input, answers it on standard output and returns when
// nothing it started is still running.
int runAutoFillProgram(int argc, char** argv);

}  // namespace tessaly
