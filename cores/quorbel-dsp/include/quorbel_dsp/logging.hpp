// The analysis logging facade: records with a level, a target (the module
// path, e.g. "quorbel_dsp::features::onset::energy_flux") and a formatted
// message, handed to one process-wide sink.
//
// A process-wide maximum level is tested before a message is formatted, so
// disabled levels cost one atomic load. The default is Off with no sink:
// nothing is formatted until a caller installs a sink and raises the level.
// All functions are thread-safe; the sink is called under a lock, one record
// at a time, on the thread that logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The maximum level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

void set_max_log_level(LevelFilter filter);
LevelFilter max_log_level();
bool log_enabled(LogLevel level);

// Replaces the sink (an empty function removes it) and returns the old one.
LogSink set_log_sink(LogSink sink);

// Keeps every record while it lives: installs its own sink and the given
// level, and puts the previous sink and level back when destroyed. Meant for
// tests; one capture at a time.
class LogCapture {
public:
    explicit LogCapture(LevelFilter filter = LevelFilter::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages of one level, in the order they were logged.
    std::vector<std::string> messages(LogLevel level) const;
    void clear();

private:
    struct Store;
    std::shared_ptr<Store> store_;
    LogSink previous_sink_;
    LevelFilter previous_filter_;
};

}  // namespace quorbel
