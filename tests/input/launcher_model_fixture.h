// A launcher model as the launcher builds it, for the binding bridge's
// tests: one console profile, a player count, the settings block zeroed.
#ifndef KESTROVAN_TESTS_INPUT_LAUNCHER_MODEL_FIXTURE_H
#define KESTROVAN_TESTS_INPUT_LAUNCHER_MODEL_FIXTURE_H

#include <memory>

#include "launcher/launcher_model.h"

inline const LauncherSystemProfile* test_profile(const char* id)
{
    static const LauncherSystemProfile k_profiles[] = {
        {"psx", "PLAYSTATION", "psx", "Disc", 8, 0},        {"snes", "SUPER NINTENDO", nullptr, "ROM", 2, 0},
        {"n64", "NINTENDO 64", "n64", "ROM", 4, 0},         {"genesis", "SEGA GENESIS", "genesis", "ROM", 2, 2},
        {"nes", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "ROM", 2, 0},
        {"gba", "GAME BOY ADVANCE", "gba", "ROM", 1, 0},    {"gbc", "GAME BOY COLOR", "gbc", "ROM", 1, 0},
        {"gb", "GAME BOY", "gb", "ROM", 1, 0},
    };
    for (const LauncherSystemProfile& p : k_profiles)
        if (std::string_view(p.id) == id)
            return &p;
    return nullptr;
}

inline std::unique_ptr<LauncherModel> make_model(const char* id, int players)
{
    auto m = std::make_unique<LauncherModel>();
    m->profile = id ? test_profile(id) : nullptr;
    m->max_players = players;
    return m;
}

#endif
