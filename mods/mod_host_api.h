/* The flat functions compiled-in plugins and the generated game code use to
 * reach the mod runtime: options and resources of the running plugin, guest
 * memory, the display, and hooks on guest function entries. Guest addresses
 * pass straight to the bus. Main thread only. */
#ifndef KESTROVAN_MODS_MOD_HOST_API_H
#define KESTROVAN_MODS_MOD_HOST_API_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

struct CPUState;
typedef void (*ModFunctionEntryFn)(struct CPUState* cpu, uint32_t address);

int32_t psx_mod_game_started(void);
/* The effective value of an option of the selected version of a package:
 * 1 with the text in out, else 0 with out empty (when it has room). */
int32_t psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                             uint32_t size);
/* The path chosen for a resource of the running plugin's feature; only
 * answered inside an activation or vblank callback. */
int32_t psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size);
uint32_t psx_mod_read_byte(uint32_t address);
uint32_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint32_t value);
void psx_mod_write_half(uint32_t address, uint32_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
/* A word write that also marks already translated code there as changed. */
void psx_mod_write_code_word(uint32_t address, uint32_t value);
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);
int32_t psx_mod_widescreen_x_margin(void);
int32_t psx_mod_display_width(void);
int32_t psx_mod_display_height(void);
/* 1 when added; 0 for an empty id, address 0, a null callback or an
 * (id, address) pair already hooked. */
int32_t psx_mod_register_function_entry_plugin(const char* id, uint32_t address, ModFunctionEntryFn callback);

/* The built-in plugins; registered before main runs. */
void psx_register_builtin_speed_plugins(void);
void psx_register_builtin_pgxp_plugin(void);
void psx_register_builtin_bezel_plugin(void);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* psx_mod_current_resource_path's answer whole, for the plugins compiled in
 * with the runtime: a chosen file is used as the player named it, never cut
 * to a buffer. */
bool mod_current_resource_path(const char* resource_id, std::string& out);
#endif

#endif
