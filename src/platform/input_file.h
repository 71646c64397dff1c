// Opening the input and getting its bytes: mapping it, or reading it into
// buffers, by position or in sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The read-only bytes of a whole mapped input. Only bytes [0, len) are
// input; the mapping spans them (one byte when there are none).
struct MappedInput {
    const unsigned char* base = nullptr;
    uint64_t len = 0;
};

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

// Whether reading the mapped file through its mapping is as fast as the
// memory: the file is in the page cache in huge (2 MiB) folios, which the
// mapping reaches through one page-table entry each. A freshly written file
// usually sits in 4 KiB folios, and then every page costs a table walk,
// several times the cost of copying it with read; a file not in the page cache
// is read at disk speed, one fault at a time. Samples a few 2 MiB spans: they
// must be resident, and mapping them must map huge pages.
bool mapping_reads_fast(const MappedInput& input);

// Until the process ends, a SIGBUS from reading `input` (the file was made
// shorter while mapped) writes `message` to standard error and ends the
// process with `status`, instead of killing it silently.
void exit_on_truncated_mapping(const MappedInput& input, std::string message, int status);

// Reads up to `n` bytes at file offset `offset` into `buf`, continuing after
// partial reads and interruptions. Returns the bytes read, fewer than `n` only
// where the file ends. A failed read is a fatal error "read".
size_t read_at(int fd, unsigned char* buf, size_t n, uint64_t offset);

// Reads the next bytes of a stream into `buf`, up to `n` or until the stream
// ends; returns how many. A failed read is a fatal error "read".
size_t read_next(int fd, unsigned char* buf, size_t n);
