// How the programs end when the library gives up (platform/fatal.h): a
// failed allocation with its report and EXIT_SYSTEM, a broken invariant with
// the internal-error report and SIGABRT, at once, from whichever thread met
// it.
#pragma once

#include <unistd.h>

#include "platform/fatal.h"

template <typename Body>
auto ending_on_fatal(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const AllocationFailure& e) {
        write_allocation_failure(e.bytes());
        ::_exit(EXIT_SYSTEM);
    } catch (const InternalError& e) {
        abort_internal_error(e.what());
    }
}
