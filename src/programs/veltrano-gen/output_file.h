// The output file. A regular file is written under a temporary name beside
// the target and renamed over it only when complete: an interrupted or failed
// run leaves no half-written file, and any earlier file at the target stays as
// it was. Anything else is written in place: standard output (-o -), a
// descriptor the program was given (/dev/stdout, /dev/fd/N), a device, a
// pipe.
#pragma once

#include <stdexcept>
#include <string>

// A failure about the output, its message naming it and the system error,
// e.g. "cannot write out/m.txt: No space left on device (os error 28)".
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& what, const std::string& name, int err);
};

// The target that names standard output.
inline constexpr const char* STDOUT_TARGET = "-";

class PendingFile {
public:
    // Opens the target for writing, without writing anything yet. Throws
    // OutputError when it cannot, or when the target is a directory.
    //
    // - "-": standard output, written in place.
    // - A path that leads to one of this process's descriptors, such as
    //   /dev/stdout (a link to /proc/self/fd/1): that descriptor, written in
    //   place at its offset, as the shell that opened it meant, even when it
    //   is a regular file (`veltrano-gen -o /dev/stdout > m.txt`, or `>>`).
    //   Renaming a new file over the file it leads to would leave the
    //   descriptor writing into nothing.
    // - A path that leads to another process's descriptor (/proc/PID/fd/N),
    //   or to an existing file that is not a regular file (a device, a pipe):
    //   opened and written in place; renaming a file over it would replace
    //   the node itself.
    // - Otherwise, a regular file, new or not, its links followed:
    //   ".<name>.XXXXXX" is created beside the file the path leads to, with
    //   the permissions a new file gets (0666 less the umask), so that a link
    //   keeps leading where it did.
    explicit PendingFile(const std::string& target);
    // Removes the temporary file unless it was committed.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    // The target as messages name it: the path, or "standard output".
    const std::string& name() const { return name_; }
    // Whether rows go straight to the target, which a failed or interrupted
    // run then leaves incomplete.
    bool in_place() const { return destination_.empty(); }

    // Closes the file and renames it over the target. Throws OutputError
    // (after removing the temporary file) when either fails.
    void commit();
    // Closes and removes the temporary file.
    void discard();

private:
    void open_temporary(const std::string& destination);

    std::string name_;
    std::string destination_;  // the file a temporary file replaces; empty when written in place
    std::string temporary_;    // empty once committed or discarded, or when written in place
    int fd_ = -1;
};
