#include "launcher/memcard_format.h"

#include "devices/memcard.h"

/* The launcher's blank card is byte for byte the one the card device
 * formats, and the device's writer already replaces the file whole. */
int32_t ostrelui_memcard_format_file(const char* path) { return memcard_format_file(path); }
