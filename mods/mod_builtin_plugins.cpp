// The four plugins compiled into the runtime. Each reads the options of its
// enhancement package and hands them to the runtime's setters.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/gpu_diag.h"
#include "host/mod_present.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "mods/mod_host_api.h"
#include "mods/mod_plugin.h"

namespace {

bool option_is_true(const char* package, const char* feature, const char* option)
{
    char buf[16];
    return psx_mod_option_value(package, feature, option, buf, sizeof buf) && std::strcmp(buf, "true") == 0;
}

// A decimal integer above 0 that fits 32 bits (leading blanks and a sign
// allowed, nothing after the digits); anything else gives the fallback.
uint32_t option_number(const char* package, const char* feature, const char* option, uint32_t fallback)
{
    char buf[32];
    if (!psx_mod_option_value(package, feature, option, buf, sizeof buf))
        return fallback;
    const char* p = buf;
    while (std::isspace((unsigned char)*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit((unsigned char)*p))
        return fallback;
    uint64_t value = 0;
    for (; std::isdigit((unsigned char)*p); ++p) {
        value = value * 10 + uint64_t(*p - '0');
        if (value > UINT32_MAX)
            return fallback;
    }
    if (*p != '\0' || negative || value == 0)
        return fallback;
    return uint32_t(value);
}

const char k_fast_package[] = "psx.enhancement.fast-loading";
const char k_cd_package[] = "psx.enhancement.cd-speed";
const char k_pgxp_package[] = "psx.enhancement.pgxp";

void builtin_fast_loading_activate(void)
{
    if (option_is_true(k_fast_package, "fast-loading", "uncapped")) {
        psx_mod_set_load_acceleration(0, 0);
        return;
    }
    psx_mod_set_load_acceleration(option_number(k_fast_package, "fast-loading", "multiplier", 4), 0);
}

void builtin_cd_speed_activate(void)
{
    if (option_is_true(k_cd_package, "cd-speed", "instant")) {
        psx_mod_set_disc_speed(0, option_number(k_cd_package, "cd-speed", "instant_budget", 32));
        return;
    }
    psx_mod_set_disc_speed(option_number(k_cd_package, "cd-speed", "multiplier", 4), 0);
}

void builtin_pgxp_activate(void)
{
    gte_geometry_correction_set(1);
    gpu_texture_correction_set(1);
    pgxp_set_cpu_mode(option_is_true(k_pgxp_package, "pgxp", "cpu_mode") ? 1 : 0);
}

void builtin_bezel_activate(void)
{
    // Taken whole: a chosen file in a long folder is the player's file,
    // and a cut name would be another.
    std::string path;
    if (mod_current_resource_path("artwork", path)) {
        mod_present_set_chosen_bezel_artwork(path.c_str());
        return;
    }
    std::printf("kestrovan: bezel artwork enabled with no image selected\n");
    std::fflush(stdout);
}

} // namespace

void psx_register_builtin_speed_plugins(void)
{
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin(void) { psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

void psx_register_builtin_bezel_plugin(void) { psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }
