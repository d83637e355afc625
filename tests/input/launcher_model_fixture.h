// A launcher model as the launcher builds it, for the binding bridge's
// tests: one console profile, a player count, the settings block zeroed.
#ifndef KESTROVAN_TESTS_INPUT_LAUNCHER_MODEL_FIXTURE_H
#define KESTROVAN_TESTS_INPUT_LAUNCHER_MODEL_FIXTURE_H

#include <memory>
#include <string_view>

#include "launcher/launcher_model.h"

// Profiles are filled by field name: the record grows with the launcher.
inline LauncherSystemProfile profile_record(const char* id, int32_t pad_mode_count = 0)
{
    LauncherSystemProfile p{};
    p.id = id;
    p.pad_mode_count = pad_mode_count;
    return p;
}

inline const LauncherSystemProfile* test_profile(const char* id)
{
    static const LauncherSystemProfile k_profiles[] = {
        profile_record("psx"), profile_record("snes"), profile_record("n64"), profile_record("genesis", 2),
        profile_record("nes"), profile_record("gba"),  profile_record("gbc"), profile_record("gb"),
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
