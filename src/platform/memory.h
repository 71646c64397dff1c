// Memory the system can back with huge pages.
#pragma once

#include <cstddef>

// `bytes` (a multiple of 2 MiB) aligned to 2 MiB, on huge pages where the
// system offers them on request, uninitialised. A failure is the failed
// allocation of platform/fatal.h.
void* allocate_huge_pages(size_t bytes);
void release_huge_pages(void* memory);
