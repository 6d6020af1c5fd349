/*
 * Keeps the process-wide log level and the one sink that receives records, and lets LogCapture
 * collect records for a while by swapping both. The level is atomic, so log_enabled needs no lock,
 * while replacing and calling the sink share one mutex.
 */
#include "quorbel_dsp/logging.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "lib/log.hpp"

namespace quorbel {
namespace {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};

std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: an analysis on a detached worker may still log while the
// process exits.
LogSink& sink_slot() {
    static LogSink& sink = *new LogSink;
    return sink;
}

}  // namespace

void set_max_log_level(LevelFilter filter) { g_max_level.store(static_cast<std::uint8_t>(filter)); }

LevelFilter max_log_level() { return static_cast<LevelFilter>(g_max_level.load()); }

bool log_enabled(LogLevel level) {
    // LogLevel and LevelFilter must share one numbering for this comparison to hold.
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

LogSink set_log_sink(LogSink sink) {
    const std::lock_guard lock(sink_mutex());
    LogSink previous = std::move(sink_slot());
    // Holding the mutex means that no call to the old sink is still running once it is returned.
    sink_slot() = std::move(sink);
    return previous;
}

namespace detail {

// The sink runs under a non-recursive mutex, so it must not log or replace the sink itself.
void emit(LogLevel level, std::string_view target, std::string message) {
    const std::lock_guard lock(sink_mutex());
    if (sink_slot()) {
        sink_slot()(LogRecord{level, std::string(target), std::move(message)});
    }
}

}  // namespace detail

struct LogCapture::Store {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

// Captures must end in reverse order of creation, since each restores the level and sink it found.
LogCapture::LogCapture(LevelFilter filter) : store_(std::make_shared<Store>()) {
    previous_filter_ = max_log_level();
    previous_sink_ = set_log_sink([store = store_](const LogRecord& record) {
        const std::lock_guard lock(store->mutex);
        store->records.push_back(record);
    });
    set_max_log_level(filter);
}

LogCapture::~LogCapture() {
    set_max_log_level(previous_filter_);
    set_log_sink(std::move(previous_sink_));
}

std::vector<LogRecord> LogCapture::records() const {
    const std::lock_guard lock(store_->mutex);
    return store_->records;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    const std::lock_guard lock(store_->mutex);
    std::vector<std::string> out;
    for (const LogRecord& record : store_->records) {
        if (record.level == level) {
            out.push_back(record.message);
        }
    }
    return out;
}

void LogCapture::clear() {
    const std::lock_guard lock(store_->mutex);
    store_->records.clear();
}

}  // namespace quorbel
