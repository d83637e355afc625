/* The devices the guest clock services, as a table the clock walks. The
 * default table holds the real device functions; tests install a recording
 * table to observe the order and the sizes of the advances. Runtime-only:
 * generated code never sees this header. */
#ifndef KESTROVAN_MACHINE_PSX_CLOCK_DEVICES_H
#define KESTROVAN_MACHINE_PSX_CLOCK_DEVICES_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Table order, which is also the order of the advances. */
enum {
    PSX_CLOCK_DEV_SIO = 0,
    PSX_CLOCK_DEV_CDROM = 1,
    PSX_CLOCK_DEV_DMA = 2,
    PSX_CLOCK_DEV_TIMERS = 3,
    PSX_CLOCK_DEV_VBLANK = 4,
    PSX_CLOCK_DEV_SPU_SAMPLES = 5,
    PSX_CLOCK_DEV_COUNT = 6
};

typedef struct PsxClockDevice {
    /* Cycles until the device's next event; the clock passes 0xFFFFFFFF
     * (every interrupt line). Devices without a line mask ignore it. */
    uint32_t (*cycles_to_event)(uint32_t line_mask);
    /* Move the device forward; devices that take no count ignore it. */
    void (*advance)(uint32_t cycles);
} PsxClockDevice;

typedef struct PsxClockDevices {
    PsxClockDevice device[PSX_CLOCK_DEV_COUNT];
    /* The vblank scheduler's event service. */
    void (*service_scheduled_events)(void);
    /* The starvation watchdog check and the PC sampler. */
    void (*watchdog_check)(void);
    void (*pc_sample)(void);
} PsxClockDevices;

/* Copy the table the clock walks; null restores the real devices. Every
 * member must be non-null. */
void psx_clock_set_devices(const PsxClockDevices* table);

PSX_EXTERN_C_END

#endif
