// The TOML reader alone, for a build whose own programs carry the address
// sanitizer: such a program started again as the reader would run the
// library ten times slower in a process that pads and quarantines its
// memory, and a fault the library meets on a document would end it by the
// sanitizer's status instead of its signal. The reader's own code is the
// same (config/toml_reader.cpp, caught before main as in every program);
// its parent, sanitized, decodes its reply and checks every byte of it.
#include "config/toml_reader.h"

int main(int argc, char**)
{
    // Links the reader (and its catch of a start as one) into the program.
    return argc > 1000 ? int(KestrovanV4::toml_reader::readings_started()) : 0;
}
