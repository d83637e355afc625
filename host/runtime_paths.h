// Where the runtime's own files live: the executable's folder, and lookups
// that also accept a copy found in a folder above it (a game built into a
// sub-folder of its source tree still finds the tree's files). Stateless;
// every file-system query is the non-throwing form, and a failed query
// counts as a missing entry.
#ifndef KESTROVAN_HOST_RUNTIME_PATHS_H
#define KESTROVAN_HOST_RUNTIME_PATHS_H

#include <filesystem>

// The folder holding the running executable: /proc/self/exe, else the folder
// of $APPIMAGE, else the folder of the absolute argv0, else ".". Never empty.
std::filesystem::path exe_dir_from_argv(const char* argv0);

// The first folder, from start (its parent when start is not a folder)
// upward to the root, in which `relative` exists as anything; empty when
// none. The caller joins the result with `relative`.
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& relative);

// The absolute path of the existing entry a name designates: an absolute
// name as it is, a relative one beside the executable or upward from it.
// Empty for a null or empty name or when nothing exists.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);

// Whether p exists as anything; a failed query counts as missing.
bool runtime_path_exists(const std::filesystem::path& p);
// The absolute form of p, or p itself when that conversion fails.
std::filesystem::path runtime_path_absolute(const std::filesystem::path& p);

// Test seam: stands in for the answer of /proc/self/exe. A null pointer
// restores the real query; an empty text makes the query fail.
void runtime_paths_set_module_path_for_tests(const char* path);

#endif
