// The output file, written under a temporary name beside the target and
// renamed over it only when complete: an interrupted or failed run leaves no
// half-written file, and any earlier file at the target stays as it was.
#pragma once

#include <stdexcept>
#include <string>

// A failure about the output, its message naming the path and the system
// error, e.g. "cannot write out/m.txt: No space left on device (os error 28)".
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& what, const std::string& path, int err);
};

class PendingFile {
public:
    // Creates ".<name>.XXXXXX" in the target's directory, for writing, with
    // the permissions a new file gets (0666 less the umask); for a target
    // that is a link, beside the file the link leads to. A target that is a
    // device or a pipe is opened directly instead. Throws OutputError when it
    // cannot, or when the target is a directory.
    explicit PendingFile(std::string target);
    // Removes the temporary file unless it was committed.
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }

    // Closes the file and renames it over the target. Throws OutputError
    // (after removing the temporary file) when either fails.
    void commit();
    // Closes and removes the temporary file.
    void discard();

private:
    std::string target_;
    std::string destination_;  // the target, links followed
    std::string temporary_;    // empty once committed or discarded, or when written directly
    int fd_ = -1;
};
