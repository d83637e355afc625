/* Boot after the launcher: mods, BIOS and disc, the code backend, and the
 * emulated machine with its devices and memory cards. */
#ifndef KESTROVAN_HOST_BOOT_H
#define KESTROVAN_HOST_BOOT_H

#ifdef __cplusplus
struct RuntimeWork;

/* Returns -1 when the machine is up and start-up goes on, else main's exit
 * status after printing why. */
int boot_machine(RuntimeWork& rw);

/* The boot resets: the clock, the scheduler, the traps and the host's
 * presentation state (FPS title and sample, pacer, present skips, 24-bit
 * cut-over, audio fade-in, 60 FPS smoothing, software hold, forced-present
 * and disabled-frame flags), the frame counter and the debug trackers. */
void host_reset_for_boot(void);

/* The divisor a disc speed text names: "instant" 0, "4x" 4, "2x" 2, else 1. */
int boot_disc_speed_divisor(const char* text);
#endif

#endif
