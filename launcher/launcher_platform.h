/* Records of the launcher's platform services. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_PLATFORM_H
#define KESTROVAN_LAUNCHER_LAUNCHER_PLATFORM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* One connected gamepad as a launcher frame's poll reports it. */
typedef struct LauncherPadInfo {
    uint32_t instance_id; /* SDL joystick instance id */
    char name[64];        /* SDL's name for it, or "Gamepad" */
    char guid[40];        /* SDL's GUID as text */
    int32_t gyro_valid;
    float gyro;
} LauncherPadInfo;

#ifdef __cplusplus
static_assert(sizeof(LauncherPadInfo) == 116, "LauncherPadInfo is 116 bytes");
#endif

PSX_EXTERN_C_END

#endif
