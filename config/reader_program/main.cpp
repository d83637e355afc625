// The TOML reader as a program of its own: the library, the reader's code
// (config/toml_reader.cpp, which catches a start as a reader before main)
// and the C++ runtime linked in, nothing else, always built with
// optimization and without instrumentation whatever the build around it.
// Every program that links the reader carries its bytes
// (config/reader_program/embedded.S) and starts it from memory, so a
// reading costs the start of this small program, not of the one that asks,
// and runs at the same speed in a game built without optimization, in a
// sanitizer build and under a tool.
#include "config/toml_reader.h"

int main(int argc, char**)
{
    // Links the reader (and its catch of a start as one) into the program.
    return argc > 1000 ? int(KestrovanV4::toml_reader::readings_started()) : 0;
}
