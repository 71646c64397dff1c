#include "programs/veltrano-gen/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace {

// The kernel gives up after 40 links in one path (ELOOP); so does resolve().
constexpr int MAX_LINKS = 40;

// Where an output path leads.
struct Destination {
    enum class Kind {
        descriptor,  // one of this process's descriptors, `descriptor`
        in_place,    // another process's descriptor: the path is opened as given
        path,        // `path`, absolute, with every link followed
    };
    Kind kind;
    int descriptor = -1;
    std::string path;
};

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process number P when `dir` is a directory of descriptors in /proc,
// "/proc/P/fd" or "/proc/P/task/T/fd"; its entries are links that lead to
// the open files themselves, whatever their names say.
std::optional<std::string_view> descriptor_directory_process(std::string_view dir) {
    constexpr std::string_view PROC = "/proc/";
    if (!dir.starts_with(PROC)) return std::nullopt;
    dir.remove_prefix(PROC.size());
    const std::string_view process = dir.substr(0, dir.find('/'));
    if (!all_digits(process)) return std::nullopt;
    std::string_view rest = dir.substr(process.size());
    if (rest.starts_with("/task/")) {
        rest.remove_prefix(sizeof "/task" - 1);
        const std::string_view task = rest.substr(1, rest.find('/', 1) - 1);
        if (!all_digits(task)) return std::nullopt;
        rest.remove_prefix(1 + task.size());
    }
    if (rest != "/fd") return std::nullopt;
    return process;
}

// This process's number as /proc names it.
std::string own_process() {
    char text[32];
    const ssize_t n = ::readlink("/proc/self", text, sizeof text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::to_string(::getpid());
}

std::optional<std::string> read_link(const std::string& path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        text.resize(2 * text.size());
    }
}

// Follows `target` one name at a time, as the kernel does, so as to see
// whether it passes through a descriptor entry of /proc on its way (which
// realpath() would silently turn into the name of the open file): for
// /dev/stdout, /dev/fd/1 and /proc/self/fd/1 alike, this process's
// descriptor 1. Whatever the walk cannot see through (a missing directory,
// a loop, an unreadable link) is left for the calls that open the file to
// report.
Destination resolve(const std::string& target) {
    std::string resolved;  // absolute, without a final '/' ("" is the root)
    if (!target.starts_with('/')) {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) return {Destination::Kind::path, -1, target};
        resolved = cwd;
        std::free(cwd);
        if (resolved == "/") resolved.clear();
    }
    std::vector<std::string> left;  // the names still to follow, the next one last
    const auto push_names = [&left](std::string_view path) {
        std::vector<std::string> names;
        for (size_t start = 0; start < path.size();) {
            const size_t end = std::min(path.find('/', start), path.size());
            if (end > start) names.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        left.insert(left.end(), names.rbegin(), names.rend());
    };
    push_names(target);
    const std::string self = own_process();
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
            continue;
        }
        if (const auto process = descriptor_directory_process(resolved)) {
            int fd = -1;
            const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (left.empty() && *process == self && error == std::errc() && end == name.data() + name.size()) {
                return {Destination::Kind::descriptor, fd, {}};
            }
            return {Destination::Kind::in_place, -1, {}};
        }
        std::string next = resolved + "/" + name;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        const std::optional<std::string> link = read_link(next);
        if (!link || ++links > MAX_LINKS) return {Destination::Kind::path, -1, target};
        if (link->starts_with('/')) resolved.clear();
        push_names(*link);
    }
    return {Destination::Kind::path, -1, resolved.empty() ? "/" : resolved};
}

}  // namespace

OutputError::OutputError(const std::string& what, const std::string& name, int err)
    : std::runtime_error(what + " " + name + ": " + os_error_text(err)) {}

PendingFile::PendingFile(const std::string& target)
    : name_(target == STDOUT_TARGET ? std::string("standard output") : target) {
    const auto fail = [this](int err) { return OutputError("cannot write", name_, err); };
    // A directory now rather than after writing the whole file, when the
    // rename would fail.
    if (target.ends_with('/')) throw fail(EISDIR);
    const Destination destination =
        target == STDOUT_TARGET ? Destination{Destination::Kind::descriptor, STDOUT_FILENO, {}} : resolve(target);
    if (destination.kind == Destination::Kind::descriptor) {
        // A descriptor of its own, which commit() can close to learn of
        // deferred write errors, and at the same offset as the one given.
        const int flags = ::fcntl(destination.descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) throw fail(EBADF);
        fd_ = ::fcntl(destination.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) throw fail(errno);
        return;
    }
    struct stat st;
    const bool exists =
        destination.kind == Destination::Kind::path && ::stat(destination.path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw fail(EISDIR);
    if (destination.kind == Destination::Kind::in_place || (exists && !S_ISREG(st.st_mode))) {
        fd_ = ::open(destination.kind == Destination::Kind::in_place ? target.c_str() : destination.path.c_str(),
                     O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) throw fail(errno);
        // Opened through another process's descriptor entry, it may still
        // be a directory.
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            discard();
            throw fail(EISDIR);
        }
        return;
    }
    open_temporary(destination.path);
}

void PendingFile::open_temporary(const std::string& destination) {
    const size_t name_start = destination.rfind('/') + 1;
    std::string path = destination.substr(0, name_start) + "." + destination.substr(name_start) + ".XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw OutputError("cannot write", name_, errno);
    fd_ = fd;
    temporary_ = std::move(path);
    destination_ = destination;
    // mkostemp makes the file private (0600); the result should be an
    // ordinary new file. Reading the umask means setting it, and back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) {
        const int err = errno;
        discard();
        throw OutputError("cannot write", name_, err);
    }
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::commit() {
    // close reports errors of writes that the file system deferred.
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        throw OutputError("cannot write", name_, err);
    }
    if (temporary_.empty()) return;  // written in place
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int err = errno;
        discard();
        throw OutputError("cannot replace", name_, err);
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
