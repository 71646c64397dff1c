#include "gen/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/fatal.h"
#include "platform/os_error.h"

OutputError::OutputError(const std::string& what, const std::string& path, int err)
    : std::runtime_error(what + " " + path + ": " + os_error_text(err)) {}

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
    // Through a link to the file it names: the link stays, so a
    // measurements.txt linked to a larger disk keeps its data there.
    std::string destination = target_;
    struct stat st;
    if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(target_.c_str(), nullptr);
        if (real == nullptr) throw OutputError("cannot write", target_, errno);
        destination = real;
        std::free(real);
    }
    if (::stat(destination.c_str(), &st) == 0) {
        // A directory now rather than after writing the whole file, when the
        // rename would fail.
        if (S_ISDIR(st.st_mode)) throw OutputError("cannot write", target_, EISDIR);
        // A device or a pipe (-o /dev/null) is written directly: renaming a
        // file over it would replace the node itself.
        if (!S_ISREG(st.st_mode)) {
            fd_ = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) throw OutputError("cannot write", target_, errno);
            return;
        }
    }
    const size_t slash = destination.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (name_start == destination.size()) throw OutputError("cannot write", target_, EISDIR);
    std::string path = destination.substr(0, name_start) + "." + destination.substr(name_start) + ".XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw OutputError("cannot write", target_, errno);
    fd_ = fd;
    temporary_ = std::move(path);
    destination_ = std::move(destination);
    // mkostemp makes the file private (0600); the result should be an
    // ordinary new file. Reading the umask means setting it, and back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) {
        const int err = errno;
        discard();
        throw OutputError("cannot write", target_, err);
    }
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::commit() {
    // close reports errors of writes that the file system deferred.
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        throw OutputError("cannot write", target_, err);
    }
    if (temporary_.empty()) return;  // written directly
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int err = errno;
        discard();
        throw OutputError("cannot replace", target_, err);
    }
    temporary_.clear();
}

void PendingFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}
