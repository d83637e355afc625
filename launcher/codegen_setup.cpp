// This game's setup-host configuration and the three entry points main
// calls.
#include "launcher/kestrovan_codegen_host.h"

// Binds this game's names, paths and player-facing texts to the shared codegen host through three
// thin wrappers. The entries are positional, so their order must match CodegenHostConfig.
const CodegenHostConfig kCodegenConfig = {
    "vales-cairn-",
    "VALES_CAIRN_DUDEDO_PROJECT_ROOT",
    "VALES_CAIRN_DUDEDO_BUILD_DIR",
    "VALES_CAIRN_DUDEDO_FORCE_SETUP",
    "kestrovan/kestrovan_cli.py",
    "game.toml",
    "game.toml",
    "generated/PSX.EXE_dispatch.c",
    "build-release",
    "psx-runtime",
    "Vale_s_Cairn_Dodirodida",
    "Uses your legal disc with the local kestrovan SDK to generate BIOS + game C, then cmake --build. The product "
    "lives under build-release/; reopening this setup exe forwards there.",
    "Uses your legal disc with the local kestrovan SDK to generate BIOS + game C, then quits and rebuilds via a "
    "helper. Afterward, this setup exe forwards to build-release/ (bios, mods, settings).",
    "Uses your legal disc with the local kestrovan SDK to generate BIOS + game C. Rebuild into build-release/, then "
    "relaunch this setup exe (it forwards to the product build).",
};

void psx_game_codegen_forward_if_built(int argc, char** argv)
{
    kestrovan_codegen_host_forward_if_built(&kCodegenConfig, argc, argv);
}

// The host takes info first and the config second here, while the forward call takes the config
// first.
void psx_game_codegen_setup_apply(DudedoLauncherCGameInfo* info)
{
    kestrovan_codegen_host_apply(info, &kCodegenConfig);
}

// Passes no config, unlike the other two wrappers; the disc path is all the host receives from
// this call.
void psx_game_codegen_relaunch_or_exit(const char* disc_path)
{
    kestrovan_codegen_host_relaunch_or_exit(disc_path);
}
