/*
 * Passes each message to the sink a test has installed, or else to syslog, whose connection is
 * opened once on the first message that gets there.
 */
#include "Tessaly/platform/log/Log.hpp"

#include <mutex>
#include <syslog.h>

namespace tessaly {
namespace {

std::mutex sinkMutex;
LogSink testSink;

int priority(LogLevel level) {
    switch (level) {
        case LogLevel::info: return LOG_INFO;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_ERR;
}

}  // namespace

void Logger::write(LogLevel level, std::string_view message) const {
    // The sink is copied under the lock and called after its release, so a sink that logs itself
    // doesn't deadlock on sinkMutex.
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = testSink;
    }
    if (sink) {
        sink(level, category_, message);
        return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("Calvento", LOG_PID | LOG_NDELAY, LOG_USER); });
    ::syslog(priority(level), "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()), message.data());
}

void setLogSinkForTesting(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    testSink = std::move(sink);
}

}  // namespace tessaly
