// Getting the input's bytes from the system: opening, mapping, reading by
// position or in sequence. Every failure comes back as an error number: the
// caller decides what it means for the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The read-only bytes of a whole mapped input. Only bytes [0, len) are
// input; the mapping spans them (one byte when there are none).
struct MappedInput {
    const unsigned char* base = nullptr;
    uint64_t len = 0;
};

// Opens `path` read-only and close-on-exec, repeating an open that a signal
// interrupted; the path is the bytes it is. Returns the descriptor, or minus
// the error number. With `cancel`, a FIFO is opened without waiting for a
// writer (read_next then waits, and can be cancelled); without, the open
// waits as any open of a FIFO does.
int open_input(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// What the system says of an input, from its path or an open descriptor.
struct InputStatus {
    int error = 0;  // of stat or fstat; then nothing else is set
    bool directory = false;
    bool regular = false;
    uint64_t size = 0;  // of a regular file, as the system gives it
    // A regular file whose size is the count of the bytes it holds. Not one
    // whose size reads 0, nor one of a file system that makes its files'
    // bytes as they are read (/proc, /sys and their like), whose sizes read
    // 0 or a page whatever the bytes.
    bool sized = false;
};
InputStatus path_status(const std::string& path);
InputStatus descriptor_status(int fd);

// 0 when this process may open the file at `path` for reading, as the
// effective user and group; else the error number that the open would give.
// Opens nothing, so a FIFO or a device is not disturbed.
int read_permission(const std::string& path);

// The descriptor's file offset, or -1 where it has none (a pipe, a socket).
int64_t file_position(int fd);

// Closes a descriptor that open_input gave; a failure is ignored (nothing
// was written through it).
void close_input(int fd);

// Maps the first `len` bytes of the file read-only and shared (one byte when
// `len` is 0) and advises sequential access. On failure (no address space
// left, a file system that cannot map) base is null and `error` is set.
struct MapResult {
    MappedInput mapping;
    int error = 0;
};
MapResult map_input(int fd, uint64_t len);

// Unmaps the input; a failure is ignored.
void release_mapping(const MappedInput& input);

// Whether reading the mapped file through its mapping is as fast as the
// memory: the file is in the page cache in huge (2 MiB) folios, which the
// mapping reaches through one page-table entry each. A freshly written file
// usually sits in 4 KiB folios, and then every page costs a table walk,
// several times the cost of copying it with read; a file not in the page cache
// is read at disk speed, one fault at a time. Samples a few 2 MiB spans: they
// must be resident, and mapping them must map huge pages.
bool mapping_reads_fast(const MappedInput& input);

// What a guarded mapping's shrinking ends the process with: the program's
// report for each input, by the input's index in the run, and the exit
// status. A program that maps files sets them once, before its run; a
// library caller never does, and then no mapping is guarded.
void set_truncation_reports(std::vector<std::string> reports, int status);

// While guarded, a SIGBUS from reading `input` (the file was made shorter
// while mapped) writes the report of input `index` to standard error and
// ends the process with the reports' status, instead of killing it
// silently. Returns the guard, or -1 when there is no such report or every
// guard is in use (the caller then reads the file instead of mapping it).
// unguard_mapping ends it, once nothing reads the mapping any more.
int guard_mapping(const MappedInput& input, size_t index);
void unguard_mapping(int guard);

// What a read gave: bytes, and the error number of a read that failed
// (ECANCELED when the caller's cancel flag was set).
struct ReadResult {
    size_t bytes = 0;
    int error = 0;
};

// Reads up to `n` bytes at file offset `offset` into `buf`, continuing after
// partial reads and interruptions. Fewer than `n` bytes without an error
// means the file ends there.
ReadResult read_at(int fd, unsigned char* buf, size_t n, uint64_t offset);

// Reads the next bytes of a stream into `buf`, up to `n` or until the stream
// ends. With `cancel`, waits for the stream in short slices, so that setting
// the flag ends a wait on a pipe or FIFO with no writer within a fraction of
// a second. A descriptor that does not block (O_NONBLOCK) is waited for like
// one that does.
ReadResult read_next(int fd, unsigned char* buf, size_t n, const std::atomic<bool>* cancel = nullptr);
