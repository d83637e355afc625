#include "machine/exceptions.h"

int32_t in_exception = 0;

int32_t psx_get_in_exception(void) { return in_exception; }
