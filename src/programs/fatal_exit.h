// How the programs end when the library gives up (platform/fatal.h): a
// failed allocation with its report and EXIT_SYSTEM, a broken invariant with
// the internal-error report and SIGABRT, at once, from whichever thread met
// it.
#pragma once

#include <unistd.h>

#include <atomic>

#include "platform/fatal.h"

// Whether ending_on_fatal has begun, and so catches what the library
// throws. Before it, while the static objects of the program and its
// libraries are made, a thrown failure reaches no handler and ends the
// process through std::terminate (SIGABRT): a failed allocation then ends it
// with its report at once instead (alloc_failure.cpp). Atomic: threads of the
// programs run their bodies under ending_on_fatal too.
inline std::atomic<bool> fatal_handler_in_place{false};

template <typename Body>
auto ending_on_fatal(Body body) -> decltype(body()) {
    fatal_handler_in_place.store(true, std::memory_order_relaxed);
    try {
        return body();
    } catch (const AllocationFailure& e) {
        write_allocation_failure(e.bytes());
        ::_exit(EXIT_SYSTEM);
    } catch (const InternalError& e) {
        abort_internal_error(e.what());
    }
}
