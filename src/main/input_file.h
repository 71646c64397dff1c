// Opening, mapping and releasing the input file.
#pragma once

#include <string>

#include "engine/input.h"

// The process's page size, asked of the system once.
size_t page_size();

// Opens `path` read-only, repeating an open that a signal interrupted.
// Returns the descriptor, or minus the error number when it cannot be opened.
int open_input(const std::string& path);

// Maps the whole file read-only and shared (one byte when it is empty) and
// advises sequential access. Every failure is a fatal error "mmap".
MappedInput map_input(int fd);

// Unmaps the input; a failure is ignored.
void release_mapping(const MappedInput& input);

// Unmaps the input and closes the file; failures are ignored.
void release_input(const MappedInput& input, int fd);
