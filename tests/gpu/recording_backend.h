// A renderer table that records every call as one line of text and keeps
// VRAM through the software table, so tests see both what the command
// processor asked for and what reached VRAM.
#ifndef KESTROVAN_TESTS_GPU_RECORDING_BACKEND_H
#define KESTROVAN_TESTS_GPU_RECORDING_BACKEND_H

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_render.h"

namespace kvtest {

extern std::vector<std::string> g_calls;
extern const GrBackend kRecordingBackend;

// Installs the recording table and initialises the GPU through it.
void gpu_start_recording();
// The recorded calls whose text starts with prefix.
std::vector<std::string> calls_starting(const char* prefix);
// The last of them, or "(none)" when no call starts with prefix.
std::string last_call_starting(const char* prefix);
// Writes the words to GP0.
void gp0(std::initializer_list<uint32_t> words);

} // namespace kvtest

#endif
