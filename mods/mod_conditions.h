// Option conditions of one [[patch]], [[overlay]], [[plugin]] or
// [[derived_disc]] entry. Include only where TOML documents are read.
#ifndef KESTROVAN_MODS_MOD_CONDITIONS_H
#define KESTROVAN_MODS_MOD_CONDITIONS_H

#include <map>
#include <string>
#include <vector>

#include <toml.hpp>

#include "mods/mod_packages.h"

namespace KestrovanV4 {

// Reads when_option/when_value and the `when` table of entry into
// conditions (option id -> required value) and checks each against the
// options of feature. Throws std::runtime_error with a message that starts
// with kind (the entry's table name), or the TOML library's type error.
void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                     std::map<std::string, std::string>& conditions, const std::string& kind);

} // namespace KestrovanV4

#endif
