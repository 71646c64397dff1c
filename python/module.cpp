// veltrano._core: the aggregation and the totals of the C++ core, for the
// Python package veltrano (python/veltrano), which checks the arguments and
// gives the totals their Python face.

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "run/aggregate.h"
#include "input/input_start.h"
#include "core/on_exit.h"
#include "results/report.h"
#include "results/utf8.h"
#include "engine/row_parser.h"
#include "programs/version.h"
#include "platform/fatal.h"
#include "platform/os_error.h"
#include "platform/workers.h"

namespace py = pybind11;

namespace {

// The totals of some rows, never changed once made: aggregating, merging and
// unpacking each make new ones. That is what lets merge work without the GIL.
struct Table {
    TotalsMap totals;
};

// --- Errors --------------------------------------------------------------------

// veltrano._errors, imported once when the module loads: the exception types
// the package defines and the factory of MalformedInputError. Kept for the
// life of the process, like the module.
py::handle errors_module() {
    static const py::handle module = py::module_::import("veltrano._errors").release();
    return module;
}

// OSError of the system's error `err`, with the path as its filename: Python
// picks the subclass (FileNotFoundError, PermissionError, IsADirectoryError).
[[noreturn]] void raise_os_error(int err, const py::object& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// OSError(EIO) for a file that is not what the call expects of it: made
// shorter by another process while it was read, smaller than the range asked
// for, or of another size than its ranges were planned with. Its totals
// would be of part of it.
[[noreturn]] void raise_io_error(const py::object& path, const char* what) {
    const py::object error =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "isO", EIO, what, path.ptr()));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
}

// VeltranoError of a run whose threads could not start.
[[noreturn]] void raise_no_threads(int err) {
    PyErr_SetString(errors_module().attr("VeltranoError").ptr(),
                    ("no worker thread could start: " + os_error_text(err)).c_str());
    throw py::error_already_set();
}

// Raises the exception that one of veltrano._errors' factories makes.
[[noreturn]] void raise_made(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The exception of a run that failed; nothing when it did not. `path` is
// the input as the caller named it, None for a buffer.
void raise_failure(const py::object& path, const AggregateResult& result) {
    if (!result.error) return;
    const Error& error = *result.error;
    switch (error.kind) {
        case ErrorKind::open:
        case ErrorKind::read: raise_os_error(error.os_error, path);
        case ErrorKind::truncated: raise_io_error(path, "the file became shorter while it was being read");
        case ErrorKind::range_past_end: raise_io_error(path, "the range lies past the end of the file");
        case ErrorKind::size_changed: raise_io_error(path, "the file's size is not the one it was planned with");
        case ErrorKind::malformed:
            raise_made(errors_module().attr("malformed_input_error")(path, error.line, error.offset,
                                                                     fault_reason(error.fault, error.byte),
                                                                     py::bytes(error.text), error.row_index));
        case ErrorKind::compressed:
            raise_made(errors_module().attr("compressed_range_error")(path, std::string(error.format)));
        case ErrorKind::damaged: raise_made(errors_module().attr("damaged_input_error")(path, error.text));
        case ErrorKind::no_threads: raise_no_threads(error.os_error);
        case ErrorKind::too_many_rows:
            PyErr_SetString(PyExc_OverflowError, ("a station has more than " + std::to_string(MAX_STATION_ROWS) +
                                                  " rows, more than its 64-bit sum keeps exact")
                                                     .c_str());
            throw py::error_already_set();
        case ErrorKind::cancelled: break;
    }
    // Only this module cancels a run, and then raises what made it cancel.
    throw InternalError("a run was cancelled, and nothing says why");
}

// A new Python object, or the Python error that made it fail.
py::object made(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// --- Arguments -------------------------------------------------------------------
// The functions of this module check their arguments as the package's public
// ones document them, so that no call from Python can crash the interpreter.

// What str() gives for a value, for messages.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// An integer argument as operator.index takes it, but not a bool: True is
// no count of threads and no offset.
py::int_ integer_argument(py::handle value, const char* what) {
    if (PyBool_Check(value.ptr())) throw py::type_error(std::string(what) + " must be an integer, not bool");
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index);
}

// threads: None for one per processor (the core's 0), else 1 to the largest
// unsigned int.
unsigned workers_argument(py::handle threads) {
    if (threads.is_none()) return 0;
    const py::int_ value = integer_argument(threads, "threads");
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || n < 1 || n > std::numeric_limits<unsigned>::max()) {
        throw py::value_error("threads must be from 1 to " + std::to_string(std::numeric_limits<unsigned>::max()) +
                              ", not " + text_of(value));
    }
    return static_cast<unsigned>(n);
}

// Any offset from 2^63 up lies past the end of every file there can be: it
// becomes PAST_ANY_FILE, which the core still takes for an offset that was
// given (UINT64_MAX is its "no end").
constexpr uint64_t PAST_ANY_FILE = std::numeric_limits<uint64_t>::max() - 1;

// A byte offset or size: None gives `none`, else a non-negative integer.
uint64_t offset_argument(py::handle value, const char* what, uint64_t none) {
    if (value.is_none()) return none;
    const py::int_ index = integer_argument(value, what);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) return PAST_ANY_FILE;
    if (overflow < 0 || n < 0) {
        throw py::value_error(std::string(what) + " must not be negative, not " + text_of(index));
    }
    return static_cast<uint64_t>(n);
}

// A flag: True or False, nothing else.
bool flag_argument(py::handle value, const char* what) {
    if (!PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be a bool, not " +
                             text_of(py::type::handle_of(value).attr("__name__")));
    }
    return value.ptr() == Py_True;
}

// [start, end) of the rows to aggregate; start after end is an error.
RowRange range_arguments(py::handle start, py::handle end) {
    const RowRange range{offset_argument(start, "start", 0),
                         offset_argument(end, "end", std::numeric_limits<uint64_t>::max())};
    if (range.start > range.end) {
        throw py::value_error("start (" + text_of(start) + ") is after end (" + text_of(end) + ")");
    }
    return range;
}

// The bytes of a path (str, bytes or os.PathLike) as os.fsencode gives them;
// TypeError for anything else, ValueError for an embedded null byte.
std::string path_argument(py::handle path) {
    PyObject* bytes = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &bytes) == 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

// --- Aggregating -----------------------------------------------------------------

// How long the calling thread waits for a run between two looks at the
// signals that arrived: Ctrl-C is answered within about this much, and the
// waiting costs one wake-up per slice.
constexpr std::chrono::milliseconds SIGNAL_SLICE{50};

// Whether the calling thread is the interpreter's main thread, the only one
// that runs signal handlers.
bool on_main_thread() {
    static const py::handle main_thread = py::object(py::module_::import("threading").attr("main_thread")).release();
    return main_thread().attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// A run on a thread of its own, with its options' cancel flag set, that the
// calling thread waits for while it does what the run cannot: run Python's
// signal handlers, feed it bytes. Cancelled and joined when it is left
// early. The thread, and the workers it starts, block every signal, so that
// a signal goes to the caller's thread, whose waits it interrupts.
class BackgroundRun {
public:
    template <typename Run>
    BackgroundRun(AggregateOptions options, Run run) {
        options.cancel = &cancel_;
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        const OnExit restore([&before] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
        try {
            thread_ = std::thread([this, options, run] {
                ready_to_throw();
                try {
                    result_ = run(options);
                } catch (...) {
                    failure_ = std::current_exception();
                }
                const std::lock_guard lock(mutex_);
                done_ = true;
                ended_.notify_one();
            });
        } catch (const std::system_error& e) {
            raise_no_threads(e.code().value());
        }
    }

    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    ~BackgroundRun() {
        if (thread_.joinable()) {
            cancel_.store(true);
            join();
        }
    }

    // Whether the run has ended, after waiting up to `slice` for it.
    bool ended_within(std::chrono::milliseconds slice) {
        const py::gil_scoped_release unlocked;
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, slice, [&] { return done_; });
    }

    // The run's result, once it has ended.
    AggregateResult result() {
        join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(result_);
    }

private:
    void join() {
        const py::gil_scoped_release unlocked;
        thread_.join();
    }

    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    AggregateResult result_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Waits for `run` to end, on the main thread in slices, running Python's
// signal handlers between them: when one raises (KeyboardInterrupt for
// Ctrl-C), the run is cancelled (BackgroundRun's destructor), and the
// exception raised once the run has ended and released what it held.
AggregateResult wait_interruptible(BackgroundRun& run) {
    const bool main = on_main_thread();
    while (!run.ended_within(SIGNAL_SLICE)) {
        if (main && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return run.result();
}

// Runs `run(options)` with the GIL released. On the main thread the run goes
// on a thread of its own, which the calling thread waits for (see
// wait_interruptible). The core may block in a system call (a FIFO without
// a writer, a pipe that is not written); cancelling ends that wait too. No
// handler runs on any other thread: there the run is the caller's, without
// the cost of a thread.
template <typename Run>
AggregateResult run_interruptible(const AggregateOptions& options, Run run) {
    if (!on_main_thread()) {
        const py::gil_scoped_release unlocked;
        return run(options);
    }
    BackgroundRun background(options, run);
    return wait_interruptible(background);
}

// The totals of a run, or its exception.
Table totals_of(const py::object& path, AggregateResult result) {
    raise_failure(path, result);
    return Table{std::move(result.totals)};
}

Table aggregate(const py::object& path, const py::object& threads, const py::object& start, const py::object& end,
                const py::object& expected_size, const py::object& skip_header) {
    const std::string file = path_argument(path);
    AggregateOptions options;
    options.workers = workers_argument(threads);
    options.range = range_arguments(start, end);
    options.skip_header = flag_argument(skip_header, "skip_header");
    if (!expected_size.is_none()) options.expected_size = offset_argument(expected_size, "expected_size", 0);
    return totals_of(path, run_interruptible(options, [&](const AggregateOptions& run) {
                         return aggregate_path(file, run);
                     }));
}

// Any contiguous buffer, read in place: the buffer is held (kept alive, and
// a bytearray not resized) until the run ends.
Table aggregate_buffer(const py::object& data, const py::object& threads, const py::object& start,
                       const py::object& end, const py::object& skip_header) {
    AggregateOptions options;
    options.workers = workers_argument(threads);
    options.range = range_arguments(start, end);
    options.skip_header = flag_argument(skip_header, "skip_header");
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const OnExit release([&view] { PyBuffer_Release(&view); });
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    const auto size = static_cast<uint64_t>(view.len);
    return totals_of(py::none(), run_interruptible(options, [&](const AggregateOptions& run) {
                         return aggregate_memory(bytes, size, run);
                     }));
}

// A binary file object that Python reads through its descriptor: a
// seekable one, placed (as the package does) at its logical position. The
// rows from there to the end, read as a stream, whose first bytes are taken
// as an input's start; `name`, the object's name or None, goes into errors.
Table aggregate_descriptor_of(const py::object& descriptor, const py::object& name, const py::object& threads,
                              const py::object& skip_header) {
    const int fd = py::cast<int>(descriptor);
    AggregateOptions options;
    options.workers = workers_argument(threads);
    options.skip_header = flag_argument(skip_header, "skip_header");
    return totals_of(name, run_interruptible(options, [fd](const AggregateOptions& run) {
                         return aggregate_descriptor(fd, run);
                     }));
}

// How many bytes a call of readinto asks for.
constexpr size_t STREAM_PIECE_BYTES = size_t{1} << 20;

// The rows that a binary file object's readinto gives, to its end (readinto
// gives 0), read as a stream whose first bytes are taken as an input's
// start. The bytes go through a socket pair: a run reads one end as it
// reads a pipe, while this thread reads the object, with the GIL, and
// writes to the other end, without it. A run that ends early (a malformed
// row) shuts its end, which ends the writing.
Table aggregate_stream(const py::object& file, const py::object& name, const py::object& threads,
                       const py::object& skip_header) {
    AggregateOptions options;
    options.workers = workers_argument(threads);
    options.skip_header = flag_argument(skip_header, "skip_header");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) raise_os_error(errno, name);
    const int from = ends[0];
    int writer = ends[1];
    // Closed once the run below has ended (it is joined first).
    const OnExit close_ends([from, &writer] {
        ::close(from);
        if (writer >= 0) ::close(writer);
    });
    BackgroundRun run(options, [from](const AggregateOptions& run_options) {
        AggregateResult result = aggregate_descriptor(from, run_options);
        ::shutdown(from, SHUT_RDWR);
        return result;
    });
    const py::object piece =
        made(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(STREAM_PIECE_BYTES)));
    const py::object view = made(PyMemoryView_FromObject(piece.ptr()));
    const py::object readinto = file.attr("readinto");
    const auto* const bytes = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(piece.ptr()));
    for (bool open = true; open;) {
        const py::object given = readinto(view);
        if (given.is_none()) {
            throw py::value_error("the file object is non-blocking and has no bytes now; aggregate needs a blocking one");
        }
        const auto n = py::cast<Py_ssize_t>(given);
        if (n < 0 || static_cast<size_t>(n) > STREAM_PIECE_BYTES) {
            throw py::value_error("readinto gave " + std::to_string(n) + " for a buffer of " +
                                  std::to_string(STREAM_PIECE_BYTES) + " bytes");
        }
        if (n == 0) break;
        for (size_t at = 0; open && at < static_cast<size_t>(n);) {
            ssize_t sent = 0;
            {
                const py::gil_scoped_release unlocked;
                sent = ::send(writer, bytes + at, static_cast<size_t>(n) - at, MSG_NOSIGNAL);
            }
            if (sent >= 0) {
                at += static_cast<size_t>(sent);
            } else if (errno == EINTR) {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            } else {
                open = false;  // the run has ended: its result says why
            }
        }
    }
    ::close(writer);
    writer = -1;
    return totals_of(name, wait_interruptible(run));
}

// --- Reading the totals ------------------------------------------------------------

// A name as Python text: UTF-8 as is; bytes that are not UTF-8 as lone
// surrogates (surrogateescape), so distinct names stay distinct keys and
// encode back to their bytes.
py::str name_text(std::string_view name) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// 99.9 degrees, the largest magnitude of a temperature of the input.
constexpr int32_t MAX_TENTHS = 999;

// a / b as the nearest double, as Python's int / int gives it: one division
// of doubles when both are exact doubles (within 2^53), as Python does then,
// else Python's own division.
double quotient(int64_t a, uint64_t b) {
    constexpr uint64_t EXACT = uint64_t{1} << 53;
    const uint64_t magnitude = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    if (magnitude <= EXACT && b <= EXACT) return static_cast<double>(a) / static_cast<double>(b);
    const py::object q = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::int_(a).ptr(), py::int_(b).ptr()));
    if (!q) throw py::error_already_set();
    return PyFloat_AsDouble(q.ptr());
}

// What veltrano.Station holds, in degrees: min and max as the report prints
// them, mean and sum the nearest doubles to the exact values.
struct Degrees {
    double min, mean, max;
    uint64_t count;
    double sum;
};

Degrees degrees(const Totals& t) {
    // A count is at most MAX_STATION_ROWS, so 10 * count takes no more than 64 bits.
    return Degrees{quotient(t.min, 10), quotient(t.sum, 10 * t.count), quotient(t.max, 10), t.count,
                   quotient(t.sum, 10)};
}

// {name: station(min, mean, max, count, sum)} of every station in report
// order; `station` is veltrano.Station, a NamedTuple. Its instances are made
// as tuple.__new__ makes those of a tuple subclass without fields of its
// own, not through Station's __new__, which costs a Python call each.
py::dict stations(const Table& table, const py::type& station) {
    auto* const type = reinterpret_cast<PyTypeObject*>(station.ptr());
    if (!PyType_IsSubtype(type, &PyTuple_Type) || type->tp_basicsize != PyTuple_Type.tp_basicsize ||
        type->tp_dictoffset != 0) {
        throw py::type_error("stations takes a tuple type without fields of its own");
    }
    // Of its final size at once, not grown a few times on the way.
    const py::dict out = py::reinterpret_steal<py::dict>(
        made(_PyDict_NewPresized(static_cast<Py_ssize_t>(table.totals.size()))).release());
    // A minimum or maximum is one of 1,999 values: each float is made once
    // and shared, as Python shares small ints.
    std::vector<py::object> extremes(2 * MAX_TENTHS + 1);
    const auto extreme = [&extremes](int32_t tenths, double value) {
        if (tenths < -MAX_TENTHS || tenths > MAX_TENTHS) return made(PyFloat_FromDouble(value));
        py::object& shared = extremes[static_cast<size_t>(tenths + MAX_TENTHS)];
        if (!shared) shared = made(PyFloat_FromDouble(value));
        return shared;
    };
    for (const auto& [name, t] : table.totals) {
        const Degrees d = degrees(t);
        const py::object fields[] = {extreme(t.min, d.min), made(PyFloat_FromDouble(d.mean)), extreme(t.max, d.max),
                                     made(PyLong_FromUnsignedLongLong(d.count)), made(PyFloat_FromDouble(d.sum))};
        const py::object value = made(type->tp_alloc(type, std::size(fields)));
        for (size_t i = 0; i < std::size(fields); ++i) {
            PyTuple_SET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i), py::object(fields[i]).release().ptr());
        }
        // Numbers only: it can be in no cycle, and the collector need not
        // look at it (as it stops looking at such tuples once it has).
        PyObject_GC_UnTrack(value.ptr());
        if (PyDict_SetItem(out.ptr(), name_text(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

// A bytearray of `n` values of type T, written by fill(T*).
template <typename T, typename Fill>
py::object array_of(size_t n, Fill fill) {
    const py::object bytes = made(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(T))));
    fill(reinterpret_cast<T*>(PyByteArray_AS_STRING(bytes.ptr())));
    return bytes;
}

// ([name], min, mean, max, count, sum) of the stations in report order: the
// values as veltrano.Station has them, each column a bytearray of native
// float64 (count: int64) for numpy.frombuffer.
py::tuple columns(const Table& table) {
    const size_t n = table.totals.size();
    py::list names(static_cast<Py_ssize_t>(n));
    std::vector<Degrees> values;
    values.reserve(n);
    for (const auto& [name, t] : table.totals) {
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(values.size()), name_text(name).release().ptr());
        values.push_back(degrees(t));
    }
    const auto column = [&values](auto field) {
        using T = std::remove_cvref_t<decltype(values[0].*field)>;
        using Stored = std::conditional_t<std::is_same_v<T, uint64_t>, int64_t, T>;
        return array_of<Stored>(values.size(), [&](Stored* out) {
            for (const Degrees& d : values) *out++ = static_cast<Stored>(d.*field);
        });
    };
    return py::make_tuple(names, column(&Degrees::min), column(&Degrees::mean), column(&Degrees::max),
                          column(&Degrees::count), column(&Degrees::sum));
}

// The number of rows the totals are of.
uint64_t rows(const Table& table) {
    uint64_t n = 0;
    for (const auto& [name, t] : table.totals) n += t.count;
    return n;
}

// The report line without its final newline.
py::str report(const Table& table) {
    std::string text;
    write_report(table.totals, [&text](std::string_view piece) { text += piece; });
    text.pop_back();
    return py::str(text);
}

Table merge(const py::iterable& tables) {
    // The tables are read without the GIL: each is held here, as the
    // iterable (a generator, a list another thread empties) may drop its
    // last reference meanwhile.
    std::vector<py::object> held;
    std::vector<const Table*> parts;
    for (const py::handle item : tables) {
        // A cast to a pointer would take None for a null table.
        if (!py::isinstance<Table>(item)) {
            throw py::type_error("merge takes Tables, not " + text_of(py::type::handle_of(item).attr("__name__")));
        }
        held.push_back(py::reinterpret_borrow<py::object>(item));
        parts.push_back(&held.back().cast<const Table&>());
    }
    Table merged;
    py::gil_scoped_release unlocked;
    for (const Table* part : parts) merge_totals(merged.totals, part->totals);
    return merged;
}

// --- Packing, for pickle -------------------------------------------------------------
// "VLT1", the number of stations, then per station in name order: the name's
// length and bytes, min, max, sum and count; integers little-endian, of the
// widths of Totals (name length: 32 bits). Nothing but what the totals
// hold, so a round trip changes nothing.

constexpr std::string_view PACK_MAGIC = "VLT1";

template <typename T>
void put(std::string& out, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(bits & 0xFF));
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
    }
}

py::bytes pack(const Table& table) {
    std::string out(PACK_MAGIC);
    put<uint64_t>(out, table.totals.size());
    for (const auto& [name, t] : table.totals) {
        put<uint32_t>(out, static_cast<uint32_t>(name.size()));
        out += name;
        put<int32_t>(out, t.min);
        put<int32_t>(out, t.max);
        put<int64_t>(out, t.sum);
        put<uint64_t>(out, t.count);
    }
    return py::bytes(out);
}

// Reads a packed table, refusing anything that pack could not have written.
class Unpacker {
public:
    explicit Unpacker(std::string_view data) : data_(data) {}

    Table table() {
        if (take(PACK_MAGIC.size()) != PACK_MAGIC) fail("it does not start with " + std::string(PACK_MAGIC));
        Table table;
        for (auto stations = get<uint64_t>(); stations > 0; --stations) {
            std::string name(take(get<uint32_t>()));
            Totals t;
            t.min = get<int32_t>();
            t.max = get<int32_t>();
            t.sum = get<int64_t>();
            t.count = get<uint64_t>();
            if (!possible(t)) fail("a station's totals are impossible for any rows");
            if (!table.totals.try_emplace(std::move(name), t).second) fail("a station name appears twice");
        }
        if (!data_.empty()) fail("bytes follow the last station");
        return table;
    }

private:
    // Totals that some rows can have: at least one row and at most
    // MAX_STATION_ROWS (no merge makes more), every value a temperature of
    // the input (-99.9 to 99.9), and a sum that the minimum, the maximum and
    // count - 2 more rows between them can make, so that the mean lies in
    // [min, max].
    static bool possible(const Totals& t) {
        if (t.count == 0 || t.count > MAX_STATION_ROWS) return false;
        if (t.min < -MAX_TENTHS || t.max > MAX_TENTHS || t.min > t.max) return false;
        // Exact: count - 1 times a maximum can exceed 64 bits.
        __extension__ using Wide = __int128;
        const Wide others = static_cast<Wide>(t.count) - 1;
        return t.min + others * t.max >= t.sum && t.sum >= t.max + others * t.min;
    }

    [[noreturn]] static void fail(const std::string& why) {
        throw py::value_error("not a packed veltrano.Totals: " + why);
    }

    std::string_view take(size_t n) {
        if (n > data_.size()) fail("it ends early");
        const std::string_view bytes = data_.substr(0, n);
        data_.remove_prefix(n);
        return bytes;
    }

    template <typename T>
    T get() {
        const std::string_view bytes = take(sizeof(T));
        std::make_unsigned_t<T> bits = 0;
        for (size_t i = sizeof(T); i-- > 0;) {
            bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | static_cast<unsigned char>(bytes[i]));
        }
        return static_cast<T>(bits);
    }

    std::string_view data_;
};

Table unpack(const py::bytes& packed) {
    const std::string data(packed);
    return Unpacker(data).table();
}

// Whether the calling thread runs in the process's main interpreter, the only
// one the module works in: pybind11 keeps its state, and the threads that
// take the GIL back, in the interpreter that first loaded it, and in a
// sub-interpreter taking the GIL that way waits for ever.
bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

void define_module(py::module_& m);

py::module_::module_def module_definition;

}  // namespace

// PYBIND11_MODULE written out, with the refusal of a sub-interpreter before
// pybind11 sets up its state. A sub-interpreter that imports the package
// after the main interpreter did gets a copy of this module without this
// function running: the package refuses that (main_interpreter).
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, "veltrano works in the main interpreter only, not in a sub-interpreter");
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("_core", nullptr, &module_definition);
    try {
        define_module(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}

namespace {

void define_module(py::module_& m) {
    m.doc() = "The C++ core of veltrano; use the package veltrano, not this module.";
    // The project's version (CMakeLists.txt), which veltrano.__version__ gives.
    m.attr("__version__") = VELTRANO_VERSION;
    // The most bytes a row may have before its newline: veltrano.dask reads
    // on past a range at most this far to find the end of its last row.
    m.attr("MAX_ROW_BYTES") = MAX_ROW_BYTES;

    // The core throws a broken invariant as InternalError, raised here as
    // VeltranoError, and a failed allocation as a std::bad_alloc, which
    // pybind11 raises as MemoryError.
    // Imported now, so that a package without it fails at import.
    errors_module();
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const InternalError& e) {
            PyErr_SetString(errors_module().attr("VeltranoError").ptr(), e.what());
        }
    });

    py::class_<Table>(m, "Table")
        .def(py::init<>())
        .def("__len__", [](const Table& t) { return t.totals.size(); })
        .def("stations", &stations)
        .def("columns", &columns)
        .def("rows", &rows)
        .def("report", &report)
        .def("pack", &pack);
    m.def("aggregate", &aggregate, py::arg("path"), py::arg("threads") = py::none(), py::arg("start") = py::none(),
          py::arg("end") = py::none(), py::arg("expected_size") = py::none(), py::arg("skip_header") = false);
    m.def("aggregate_buffer", &aggregate_buffer, py::arg("data"), py::arg("threads") = py::none(),
          py::arg("start") = py::none(), py::arg("end") = py::none(), py::arg("skip_header") = false);
    m.def("aggregate_descriptor", &aggregate_descriptor_of, py::arg("fd"), py::arg("name"),
          py::arg("threads") = py::none(),
          py::arg("skip_header") = false);
    m.def("aggregate_stream", &aggregate_stream, py::arg("file"), py::arg("name"), py::arg("threads") = py::none(),
          py::arg("skip_header") = false);
    m.def("merge", &merge, py::arg("tables"));
    m.def(
        "display_path", [](const py::object& path) { return display_path(path_argument(path)); }, py::arg("path"));
    m.def("unpack", &unpack, py::arg("packed"));
    // The core's one rule for whether an input is compressed
    // (input/input_start.h), for veltrano.dask to plan a file's tasks by:
    // its first bytes, and whether the file ends there. None when they do
    // not decide (the caller reads more), "" for text, else the format.
    m.def(
        "input_compression",
        [](const py::bytes& data, bool ended) -> py::object {
            const std::string_view bytes = data;
            const std::optional<Compression> format =
                input_compression(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ended);
            if (!format) return py::none();
            return py::str(std::string(compression_name(*format)));
        },
        py::arg("data"), py::arg("ended"));
    m.attr("INPUT_START_BYTES") = INPUT_START_BYTES;
    m.def("main_interpreter", &in_main_interpreter);
}

}  // namespace
