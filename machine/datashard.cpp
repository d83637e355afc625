#include "machine/datashard.h"

int32_t g_ds_recording = 0;

/* Nothing records yet, so every note returns at once. */
void ds_note_read(uint32_t, int32_t) {}
void ds_note_write(uint32_t, int32_t) {}
void ds_note_dma_write(void) {}
void ds_note_thread_switch(void) {}
