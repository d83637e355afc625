#include "host/runtime_main.h"

int main(int argc, char** argv) { return psx_runtime_main(argc, argv); }
