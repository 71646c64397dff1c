#include "driver/run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "driver/on_exit.h"
#include "engine/chunk_scanner.h"
#include "platform/fatal.h"
#include "platform/os_error.h"
#include "engine/row_parser.h"
#include "platform/input_file.h"
#include "platform/memory.h"

unsigned worker_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n <= 0 ? 2 : static_cast<unsigned>(n);
}

namespace {

// --- Worker threads ----------------------------------------------------------

using WorkerBody = std::function<std::vector<StationRecord>(unsigned worker)>;

struct WorkerContext {
    const WorkerBody* body;
    unsigned index;
    std::vector<StationRecord> records;
    // What a worker threw, for the coordinator to throw again after the
    // joins. Only library callers see exceptions (throw_fatal_errors); the
    // program ends at the failure itself.
    std::exception_ptr failure;
};

void* worker_main(void* arg) {
    auto* context = static_cast<WorkerContext*>(arg);
    try {
        context->records = (*context->body)(context->index);
    } catch (...) {
        context->failure = std::current_exception();
    }
    return nullptr;
}

// Starts `workers` threads running `body`, runs `on_main` on the calling
// thread meanwhile, and joins the workers in start order: one list of records
// per worker. When `on_main` throws, `stop` runs (it must make the workers
// end), the workers are joined and the exception goes on; the first exception
// of a worker is thrown after all are joined.
RecordLists run_workers(unsigned workers, const WorkerBody& body, const std::function<void()>& on_main = {},
                        const std::function<void()>& stop = {}) {
    // Contexts are allocated up front so that their addresses stay fixed
    // while the threads run.
    std::vector<WorkerContext> contexts;
    contexts.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) contexts.push_back(WorkerContext{&body, i, {}, {}});
    std::vector<pthread_t> handles;
    handles.reserve(workers);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (const int rc = pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES); rc != 0) {
        FATAL_ERROR("failed to spawn thread: " + os_error_description(rc));
    }
    for (unsigned i = 0; i < workers; ++i) {
        pthread_t handle;
        if (const int rc = pthread_create(&handle, &attr, worker_main, &contexts[i]); rc != 0) {
            FATAL_ERROR("failed to spawn thread: " + os_error_description(rc));
        }
        handles.push_back(handle);
    }
    pthread_attr_destroy(&attr);

    std::exception_ptr main_failure;
    if (on_main) {
        try {
            on_main();
        } catch (...) {
            main_failure = std::current_exception();
            if (stop) stop();
        }
    }
    RecordLists lists;
    lists.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        if (const int rc = pthread_join(handles[i], nullptr); rc != 0) {
            FATAL_ERROR("failed to join thread: " + os_error_text(rc));
        }
        lists.push_back(std::move(contexts[i].records));
    }
    if (main_failure) std::rethrow_exception(main_failure);
    for (const WorkerContext& context : contexts) {
        if (context.failure) std::rethrow_exception(context.failure);
    }
    return lists;
}

// A table for one worker's life, collected into its records at the end.
template <typename Scan>
std::vector<StationRecord> with_table(const Scan& scan) {
    StationTable table = create_table();
    const OnExit release([&table] { release_table(table); });
    scan(table);
    std::vector<StationRecord> records;
    collect_table(table, records);
    return records;
}

// --- Chunk buffers -----------------------------------------------------------

// A buffer that chunks are read into. `capacity` bytes hold data; before
// them come the fast path's under-read allowance, and after them one byte for
// a newline in place of the input's missing last one and the fast path's
// over-read allowance, so that no read of the scan ever leaves the buffer.
struct ChunkBuffer {
    unsigned char* memory = nullptr;  // the allocation
    unsigned char* bytes = nullptr;   // byte 0 of the data
    size_t capacity = 0;
};
// The allowance before the data, a whole cache line: data at byte 0 keeps
// the alignment of the allocation.
constexpr size_t BUFFER_LEAD = 64;
static_assert(BUFFER_LEAD >= SCAN_UNDERREAD_BYTES);
constexpr size_t BUFFER_TAIL = 1 + SCAN_OVERREAD_BYTES;
constexpr size_t BUFFER_ROUNDING = size_t{2} << 20;  // whole huge pages

ChunkBuffer make_buffer(size_t capacity) {
    const size_t bytes =
        (BUFFER_LEAD + capacity + BUFFER_TAIL + BUFFER_ROUNDING - 1) / BUFFER_ROUNDING * BUFFER_ROUNDING;
    auto* const memory = static_cast<unsigned char*>(allocate_huge_pages(bytes));
    // Newlines before the data, like those after it: the bytes the fast path
    // reads there are the same in every buffer.
    std::memset(memory, '\n', BUFFER_LEAD);
    return ChunkBuffer{memory, memory + BUFFER_LEAD, bytes - BUFFER_LEAD - BUFFER_TAIL};
}

void release_buffer(const ChunkBuffer& buffer) {
    if (buffer.memory != nullptr) release_huge_pages(buffer.memory);
}

// Doubles the capacity of `buffer`, keeping its first `used` bytes: for a row
// longer than the buffer.
void grow_buffer(ChunkBuffer& buffer, size_t used) {
    ChunkBuffer bigger = make_buffer(2 * buffer.capacity);
    std::memcpy(bigger.bytes, buffer.bytes, used);
    release_buffer(buffer);
    buffer = bigger;
}

// Marks the end of the `n` bytes of data in `buffer` with newlines over the
// buffer's tail: what the fast path reads past a chunk's last row is then the
// same whatever the buffer held before, so a malformed row reads alike every
// time, and the end of the input ends its last row as a newline would.
void mark_data_end(ChunkBuffer& buffer, uint64_t n) { std::memset(buffer.bytes + n, '\n', BUFFER_TAIL); }

// The offset of the newline that ends the last row of the input, whose data
// ends after `n` bytes in `buffer` (marked with mark_data_end): its own, or
// the one put in after the data.
uint64_t end_of_last_row(const ChunkBuffer& buffer, uint64_t n) {
    return n != 0 && buffer.bytes[n - 1] == '\n' ? n - 1 : n;
}

// Offset of the first newline in bytes [from, to), or `to` when there is none.
uint64_t find_newline(const unsigned char* bytes, uint64_t from, uint64_t to) {
    if (from >= to) return to;
    const void* p = std::memchr(bytes + from, '\n', to - from);
    return p == nullptr ? to : static_cast<uint64_t>(static_cast<const unsigned char*>(p) - bytes);
}

// --- Checking and scanning a chunk --------------------------------------------

// The first bytes of a malformed row that its message shows.
constexpr uint64_t ROW_TEXT_BYTES = 60;

// A malformed row that a worker met: the first of its chunk.
struct ChunkFault {
    uint64_t chunk;        // the chunk's place in the input: 0, 1, 2, ...
    uint64_t offset;       // of the row in the input
    uint64_t rows_before;  // well-formed rows before it in its chunk
    RowFault fault;
    std::string text;
};

// What a worker keeps of its chunks beside its table: the rows of each, for
// the line number of a malformed row, and the malformed row it met, if any.
struct Ledger {
    std::vector<std::pair<uint64_t, uint64_t>> chunk_rows;  // chunk, rows
    std::optional<ChunkFault> fault;
};

// The chunks after the first malformed one that any worker has met need no
// scan: the run ends with that row (or an earlier one), not with a report.
class FirstFaultyChunk {
public:
    bool passed(uint64_t chunk) const { return chunk > first_.load(std::memory_order_relaxed); }
    void lower_to(uint64_t chunk) {
        uint64_t seen = first_.load();
        while (chunk < seen && !first_.compare_exchange_weak(seen, chunk)) {
        }
    }
    bool any() const { return first_.load(std::memory_order_relaxed) != NONE; }

private:
    static constexpr uint64_t NONE = ~uint64_t{0};
    std::atomic<uint64_t> first_{NONE};
};

// Scans the rows from s to the newline at e of chunk `chunk`, whose byte 0
// lies at input offset `offset`, into the table. When one of them does not
// have the row form, the byte-at-a-time path finds the first malformed row,
// which goes into the ledger.
void take_chunk(StationTable& table, Ledger& ledger, FirstFaultyChunk& first_faulty, const unsigned char* bytes,
                uint64_t s, uint64_t e, uint64_t chunk, uint64_t offset) {
    std::optional<TableFull> full;
    try {
        const ScannedRows scanned = scan_rows(table, bytes, s, e);
        if (scanned.well_formed) {
            ledger.chunk_rows.emplace_back(chunk, scanned.rows);
            return;
        }
    } catch (const TableFull& thrown) {
        full = thrown;
    }
    const FirstFault first = find_first_fault(bytes, s, e + 1);
    if (first.fault == RowFault::none) {
        // Garbage makes a new name of nearly every row: a chunk that fills a
        // table is malformed, unless all its rows have the row form.
        if (full) fatal_error_at(full->file, full->line, table_full_reason());
        FATAL_ERROR("internal error: the fast path refused rows that parse");
    }
    const uint64_t text_end = std::min(find_newline(bytes, first.offset, e), first.offset + ROW_TEXT_BYTES);
    const std::string text(reinterpret_cast<const char*>(bytes + first.offset), text_end - first.offset);
    if (!ledger.fault || chunk < ledger.fault->chunk) {
        ledger.fault = ChunkFault{chunk, offset + first.offset, first.rows_before, first.fault, text};
    }
    first_faulty.lower_to(chunk);
}

// The first malformed row of the run, from the ledgers of all workers: the
// one in the earliest chunk, its line counted from the rows of the chunks
// before it (when they start at the input's first byte).
std::optional<MalformedAt> first_malformed_row(const std::vector<Ledger>& ledgers, bool from_first_byte) {
    const ChunkFault* first = nullptr;
    for (const Ledger& ledger : ledgers) {
        if (ledger.fault && (first == nullptr || ledger.fault->chunk < first->chunk)) first = &*ledger.fault;
    }
    if (first == nullptr) return std::nullopt;
    uint64_t rows = first->rows_before;
    for (const Ledger& ledger : ledgers) {
        for (const auto& [chunk, chunk_rows] : ledger.chunk_rows) {
            if (chunk < first->chunk) rows += chunk_rows;
        }
    }
    return MalformedAt{first->fault, first->offset, from_first_byte ? rows + 1 : 0, first->text};
}

// --- A regular file: workers claim chunks ------------------------------------

// Bytes read before a chunk with it: the byte just before the chunk tells
// whether a row starts on the chunk's first byte. 64 of them keep every file
// offset at the same place in a cache line as its copy in the buffer, which
// the kernel copies fastest.
constexpr uint64_t READ_BEHIND = 64;
// Bytes read after a chunk with it, for the row that starts in the chunk and
// ends after it: rows are some tens of bytes, so the row is almost always
// there; a longer one is read on to its end.
constexpr uint64_t READ_AHEAD = 4096;

struct FileScan {
    int fd;
    uint64_t len;
    const unsigned char* mapping;  // null: read every chunk
    RowRange range;                // within [0, len]
    std::vector<Ledger> ledgers;   // one per worker
    std::atomic<uint64_t> chunk_cursor{0};
    std::atomic<bool> truncated{false};
    FirstFaultyChunk first_faulty;
};

// Where the rows of a chunk lie: from s to the newline at e of `bytes`, whose
// byte 0 is at input offset `offset`.
struct ChunkRows {
    enum { rows, none, unmapped, truncated } kind;
    const unsigned char* bytes = nullptr;
    uint64_t offset = 0, s = 0, e = 0;
};

// The chunk's rows where the file is mapped, unless its first row starts too
// near the start of the file, or its last row ends too near the end, for the
// fast path's reads to stay in the mapping. Rows start in [first, limit).
ChunkRows mapped_rows(const FileScan& scan, uint64_t first, uint64_t limit) {
    const unsigned char* base = scan.mapping;
    // A row starts on `first` when the byte before it ends a row.
    const uint64_t s = first == 0 ? 0 : find_newline(base, first - 1, scan.len) + 1;
    if (s >= limit) return {ChunkRows::none};
    if (s < SCAN_UNDERREAD_BYTES) return {ChunkRows::unmapped};
    // No newline from limit - 1 to s - 1 would start another row before
    // limit: the last row that starts in the chunk ends at the first newline
    // at or after limit - 1.
    const uint64_t e = find_newline(base, limit - 1, scan.len);
    if (e + 1 + SCAN_OVERREAD_BYTES > scan.len) return {ChunkRows::unmapped};
    return {ChunkRows::rows, base, 0, s, e};
}

// The chunk's rows read into `buffer`, or `truncated` when the file turned
// out shorter than its size.
ChunkRows read_rows(ChunkBuffer& buffer, const FileScan& scan, uint64_t first, uint64_t limit) {
    const uint64_t from = first == 0 ? 0 : (first - 1) / READ_BEHIND * READ_BEHIND;
    uint64_t n = std::min(limit + READ_AHEAD, scan.len) - from;
    if (read_at(scan.fd, buffer.bytes, n, from) < n) return {ChunkRows::truncated};
    mark_data_end(buffer, n);
    const uint64_t s = first == 0 ? 0 : find_newline(buffer.bytes, first - 1 - from, n) + 1;
    if (from + s >= limit) return {ChunkRows::none};
    uint64_t e = find_newline(buffer.bytes, limit - 1 - from, n);
    while (e == n) {  // the last row runs on past the bytes read
        if (from + n == scan.len) {
            e = end_of_last_row(buffer, n);
            break;
        }
        if (n == buffer.capacity) grow_buffer(buffer, n);
        const uint64_t more = std::min<uint64_t>(buffer.capacity - n, scan.len - (from + n));
        if (read_at(scan.fd, buffer.bytes + n, more, from + n) < more) return {ChunkRows::truncated};
        e = find_newline(buffer.bytes, n, n + more);
        n += more;
        mark_data_end(buffer, n);
    }
    return {ChunkRows::rows, buffer.bytes, from, s, e};
}

std::vector<StationRecord> scan_file_chunks(FileScan& scan, unsigned worker) {
    return with_table([&scan, worker](StationTable& table) {
        Ledger& ledger = scan.ledgers[worker];
        ChunkBuffer buffer;  // made at the first chunk that is read
        const OnExit release([&buffer] { release_buffer(buffer); });
        const uint64_t span = scan.range.end - scan.range.start;
        for (;;) {
            // Only the claim itself must be atomic: the file is not written
            // by the workers, and each table and ledger is private.
            const uint64_t claim = scan.chunk_cursor.fetch_add(CHUNK_BYTES, std::memory_order_relaxed);
            const uint64_t chunk = claim / CHUNK_BYTES;
            // Claims only grow: once one is past the first malformed chunk,
            // every later one is too.
            if (claim >= span || scan.truncated.load(std::memory_order_relaxed) || scan.first_faulty.passed(chunk)) {
                break;
            }
            const uint64_t first = scan.range.start + claim;
            const uint64_t limit = first + std::min(CHUNK_BYTES, span - claim);
            ChunkRows rows = scan.mapping != nullptr ? mapped_rows(scan, first, limit) : ChunkRows{ChunkRows::unmapped};
            if (rows.kind == ChunkRows::unmapped) {
                if (buffer.bytes == nullptr) buffer = make_buffer(READ_BEHIND + CHUNK_BYTES + READ_AHEAD);
                rows = read_rows(buffer, scan, first, limit);
            }
            if (rows.kind == ChunkRows::truncated) {
                scan.truncated.store(true);
                break;
            }
            if (rows.kind == ChunkRows::rows) {
                take_chunk(table, ledger, scan.first_faulty, rows.bytes, rows.s, rows.e, chunk, rows.offset);
            }
        }
    });
}

// --- A stream: the main thread reads, the workers scan -------------------------

// A chunk of a stream: whole rows, from s up to and including the newline at
// e; the chunk's place in the stream, and its byte 0's offset.
struct StreamChunk {
    ChunkBuffer buffer;
    uint64_t s;
    uint64_t e;
    uint64_t chunk;
    uint64_t offset;
};

// Chunk buffers going round between the reader and the workers.
class StreamChunks {
public:
    explicit StreamChunks(size_t buffers) {
        for (size_t i = 0; i < buffers; ++i) free_.push_back(make_buffer(CHUNK_BYTES));
    }
    ~StreamChunks() {
        for (const ChunkBuffer& b : free_) release_buffer(b);
        for (const StreamChunk& c : filled_) release_buffer(c.buffer);
    }

    // A buffer to read into; none once the run is stopped.
    bool take_free(ChunkBuffer& buffer) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
        if (stopped_) return false;
        buffer = free_.back();
        free_.pop_back();
        return true;
    }
    void put_free(const ChunkBuffer& buffer) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(buffer);
        }
        changed_.notify_all();
    }
    void put_filled(const StreamChunk& chunk) {
        {
            std::lock_guard lock(mutex_);
            filled_.push_back(chunk);
        }
        changed_.notify_all();
    }
    // The next chunk to scan; none once the stream is over and scanned.
    bool take_filled(StreamChunk& chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || finished_ || !filled_.empty(); });
        if (stopped_ || filled_.empty()) return false;
        chunk = filled_.front();
        filled_.pop_front();
        return true;
    }
    // No more chunks will come.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Everyone stops at the next wait: a reader or a worker failed.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ChunkBuffer> free_;
    std::deque<StreamChunk> filled_;
    bool finished_ = false;
    bool stopped_ = false;
};

// Trims the rows [s, e] of a chunk whose byte 0 lies at stream offset
// `offset` to those that start in `range`; false when none does.
bool trim_to_range(const unsigned char* bytes, uint64_t offset, const RowRange& range, uint64_t& s, uint64_t& e) {
    if (offset + s < range.start) {
        const uint64_t newline = find_newline(bytes, range.start - 1 - offset, e + 1);
        if (newline > e || newline == e) return false;
        s = newline + 1;
    }
    if (offset + e >= range.end) {
        if (offset + s >= range.end) return false;
        e = find_newline(bytes, range.end - 1 - offset, e + 1);
    }
    return true;
}

// Reads the stream into chunks of whole rows; the part of a row at the end of
// a buffer is carried to the next one. Stops early after a malformed row.
void read_stream(int fd, const RowRange& range, StreamChunks& chunks, const FirstFaultyChunk& first_faulty) {
    ChunkBuffer current;
    if (!chunks.take_free(current)) return;
    // However the reading ends, the buffer in hand goes back to the pool,
    // which releases it.
    const OnExit give_back([&chunks, &current] {
        if (current.bytes != nullptr) chunks.put_free(current);
    });
    uint64_t n = 0;       // bytes in current
    uint64_t offset = 0;  // stream offset of current's first byte
    uint64_t chunk = 0;
    while (!first_faulty.any()) {
        const uint64_t want = current.capacity - n;
        const uint64_t got = read_next(fd, current.bytes + n, want);
        n += got;
        const bool ended = got < want;
        mark_data_end(current, n);
        uint64_t e;
        if (ended) {
            if (n == 0) break;
            e = end_of_last_row(current, n);
        } else {
            const void* last = ::memrchr(current.bytes, '\n', n);
            if (last == nullptr) {  // a row longer than the buffer
                grow_buffer(current, n);
                continue;
            }
            e = static_cast<uint64_t>(static_cast<const unsigned char*>(last) - current.bytes);
        }
        ChunkBuffer next;
        if (!ended) {
            if (!chunks.take_free(next)) return;
            const uint64_t carry = n - (e + 1);
            while (next.capacity < carry) grow_buffer(next, 0);
            std::memcpy(next.bytes, current.bytes + e + 1, carry);
            n = carry;
        }
        uint64_t s = 0;
        uint64_t last_row_end = e;
        if (trim_to_range(current.bytes, offset, range, s, last_row_end)) {
            chunks.put_filled(StreamChunk{current, s, last_row_end, chunk++, offset});
        } else {
            chunks.put_free(current);
        }
        current = next;  // none when the stream ended
        const bool past_range = offset + e + 1 >= range.end;
        offset += e + 1;
        if (ended || past_range) break;
    }
    chunks.finish();
}

std::vector<StationRecord> scan_stream_chunks(StreamChunks& chunks, Ledger& ledger, FirstFaultyChunk& first_faulty) {
    return with_table([&](StationTable& table) {
        StreamChunk chunk;
        while (chunks.take_filled(chunk)) {
            try {
                if (!first_faulty.passed(chunk.chunk)) {
                    take_chunk(table, ledger, first_faulty, chunk.buffer.bytes, chunk.s, chunk.e, chunk.chunk,
                               chunk.offset);
                }
            } catch (...) {
                chunks.put_free(chunk.buffer);
                chunks.stop();
                throw;
            }
            chunks.put_free(chunk.buffer);
        }
    });
}

}  // namespace

RunLists run_file(int fd, uint64_t len, const unsigned char* mapping, RowRange range, unsigned workers) {
    range.end = std::min(range.end, len);
    range.start = std::min(range.start, range.end);
    FileScan scan{fd, len, mapping, range, std::vector<Ledger>(workers), {}, {}, {}};
    RunLists result;
    result.lists = run_workers(workers, [&scan](unsigned worker) { return scan_file_chunks(scan, worker); });
    result.truncated = scan.truncated.load();
    result.malformed = first_malformed_row(scan.ledgers, range.start == 0);
    return result;
}

RunLists run_stream(int fd, RowRange range, unsigned workers) {
    // Enough buffers that every worker has one to scan while the reader fills
    // the next and holds the one before it for its carried row.
    StreamChunks chunks(size_t{workers} + 2);
    std::vector<Ledger> ledgers(workers);
    FirstFaultyChunk first_faulty;
    RunLists result;
    result.lists = run_workers(
        workers, [&](unsigned worker) { return scan_stream_chunks(chunks, ledgers[worker], first_faulty); },
        [&] { read_stream(fd, range, chunks, first_faulty); }, [&chunks] { chunks.stop(); });
    result.malformed = first_malformed_row(ledgers, range.start == 0);
    return result;
}
