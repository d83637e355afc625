// A real fault for the tests that crash a process on purpose: a write
// through a null pointer the compiler cannot see. One it could see may be
// taken out as undefined behaviour (a debug-optimized build drops it
// whole), and the process would go on past its "crash".
#ifndef KESTROVAN_TESTS_SUPPORT_REAL_FAULT_H
#define KESTROVAN_TESTS_SUPPORT_REAL_FAULT_H

namespace kvtest {

// Raises SIGSEGV in the calling thread; returns only if a handler returns.
void write_through_null();

} // namespace kvtest

#endif
