// veltrano._core: the aggregation and the totals of the C++ core, for the
// Python package veltrano (python/veltrano), which checks the arguments and
// gives the totals their Python face.

#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/aggregate.h"
#include "driver/on_exit.h"
#include "driver/report.h"
#include "platform/fatal.h"
#include "platform/os_error.h"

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
// shorter by another process while it was read, or smaller than the range
// asked for. Its totals would be of part of it.
[[noreturn]] void raise_io_error(const py::object& path, const char* what) {
    const py::object error =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "isO", EIO, what, path.ptr()));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
}

// veltrano.MalformedInputError of a row that the core found malformed.
[[noreturn]] void raise_malformed(const py::object& path, const MalformedRow& row) {
    const py::object error = errors_module().attr("malformed_input_error")(
        path, row.line, row.offset, row.reason, py::bytes(row.text));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// --- Aggregating -----------------------------------------------------------------

// `path` is what the caller gave (for error messages), `native` its bytes.
// workers 0: one per processor. The GIL is released for the aggregation.
Table aggregate(const py::object& path, const py::bytes& native, unsigned workers, uint64_t start, uint64_t end) {
    const std::string file(native);
    AggregateResult result;
    {
        py::gil_scoped_release unlocked;
        AggregateOptions options;
        options.workers = workers;
        options.range = RowRange{start, end};
        result = aggregate_path(file, options);
    }
    switch (result.failure) {
        case Failure::none: break;
        case Failure::open:
        case Failure::read: raise_os_error(result.error, path);
        case Failure::truncated: raise_io_error(path, "the file became shorter while it was being read");
        case Failure::range_past_end: raise_io_error(path, "the range lies past the end of the file");
        case Failure::malformed: raise_malformed(path, *result.malformed);
        case Failure::no_threads: throw FatalError("no worker thread could start: " + os_error_text(result.error));
        default: throw FatalError("the input could not be read");
    }
    return Table{std::move(result.totals)};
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

double tenths_value(int64_t tenths) { return static_cast<double>(tenths) / 10.0; }

// (name, min, mean, max, count) of every station in report order; the values
// are the report's, as floats (k / 10.0 is the double nearest to k tenths,
// whose repr is the report's text).
py::list entries(const Table& table) {
    py::list out;
    for (const auto* entry : report_order(table.totals)) {
        const ReportValues values = report_values(entry->second);
        out.append(py::make_tuple(name_text(entry->first), tenths_value(values.min), tenths_value(values.mean),
                                  tenths_value(values.max), entry->second.count));
    }
    return out;
}

// The report line without its final newline.
py::str report(const Table& table) {
    std::string text = format_report(table.totals);
    text.pop_back();
    return py::str(text);
}

Table merge(const py::iterable& tables) {
    std::vector<const Table*> parts;
    for (const py::handle item : tables) parts.push_back(item.cast<const Table*>());
    Table merged;
    py::gil_scoped_release unlocked;
    for (const Table* part : parts) merge_totals(merged.totals, part->totals);
    return merged;
}

// --- Packing, for pickle -------------------------------------------------------------
// "VLT1", the number of stations, then per station in name order: the name's
// length and bytes, min, max, sum and count; integers little-endian, of the
// widths of StationTotals (name length: 32 bits). Nothing but what the totals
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
            StationTotals t;
            t.min = get<int32_t>();
            t.max = get<int32_t>();
            t.sum = get<int64_t>();
            t.count = get<uint64_t>();
            if (t.count == 0 || t.min > t.max) fail("a station has no rows or its minimum exceeds its maximum");
            if (!table.totals.try_emplace(std::move(name), t).second) fail("a station name appears twice");
        }
        if (!data_.empty()) fail("bytes follow the last station");
        return table;
    }

private:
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

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The C++ core of veltrano; use the package veltrano, not this module.";

    // From now on the core's fatal errors throw FatalError and failed
    // allocations std::bad_alloc (which pybind11 raises as MemoryError),
    // instead of ending the interpreter.
    throw_fatal_errors();
    // Imported now, so that a package without it fails at import.
    errors_module();
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const FatalError& e) {
            PyErr_SetString(errors_module().attr("VeltranoError").ptr(), e.what());
        }
    });

    py::class_<Table>(m, "Table")
        .def(py::init<>())
        .def("__len__", [](const Table& t) { return t.totals.size(); })
        .def("entries", &entries)
        .def("report", &report)
        .def("pack", &pack);
    m.def("aggregate", &aggregate, py::arg("path"), py::arg("native"), py::arg("workers"), py::arg("start"),
          py::arg("end"));
    m.def("merge", &merge, py::arg("tables"));
    m.def("unpack", &unpack, py::arg("packed"));
}
