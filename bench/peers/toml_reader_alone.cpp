// A program that is nothing but the TOML reader: the smallest program a
// reader found beside each executable could be. bench_toml_reader starts it
// as the reader beside this very program's reader, to price the choice.
#include "config/toml_reader.h"

int main(int argc, char**)
{
    // Links the reader (and its catch of a start as one) into the program.
    return argc > 1000 ? int(KestrovanV4::toml_reader::readings_started()) : 0;
}
