// A desktop session without a locale (nothing in LANG, LANGUAGE or any LC_
// variable), as a machine or a service that sets none runs its programs:
// the desktop's dialog programs started meanwhile keep their recent files
// and runtime files below the test's folder and their settings in memory
// (there is no session bus for dconf to write through). The environment of
// before comes back at the end.
#ifndef KESTROVAN_TESTS_SUPPORT_DESKTOP_SESSION_H
#define KESTROVAN_TESTS_SUPPORT_DESKTOP_SESSION_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "disc_builder.h"

extern "C" char** environ;

namespace kvtest {

class DesktopWithoutLocale {
public:
    explicit DesktopWithoutLocale(const std::string& home)
    {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "HOME" ||
                name.rfind("XDG_", 0) == 0 || name == "GSETTINGS_BACKEND")
                saved_.emplace_back(name, entry.substr(name.size() + 1));
        }
        for (const auto& [name, value] : saved_)
            unsetenv(name.c_str());
        make_dirs(home + "/runtime");
        chmod((home + "/runtime").c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    ~DesktopWithoutLocale()
    {
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"})
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    DesktopWithoutLocale(const DesktopWithoutLocale&) = delete;
    DesktopWithoutLocale& operator=(const DesktopWithoutLocale&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

} // namespace kvtest

#endif
