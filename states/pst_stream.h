/* Cursor through which each device writes and reads its snapshot section.
 * A null cur means counting mode: writes only add to size. */
#ifndef KESTROVAN_STATES_PST_STREAM_H
#define KESTROVAN_STATES_PST_STREAM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct PstStream {
    uint8_t* cur;
    uint8_t* end;
    uint64_t size;
} PstStream;

PSX_EXTERN_C_END

#endif
