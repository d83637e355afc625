#include "real_fault.h"

namespace kvtest {

// Not instrumented: a sanitizer build would stop at the null store before
// the fault does.
__attribute__((no_sanitize("undefined", "address"))) void write_through_null()
{
    // Read back at run time: the compiler knows nothing of where it leads.
    int* volatile address = nullptr;
    *static_cast<volatile int*>(address) = 1;
}

} // namespace kvtest
