#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessaly {

enum class LogLevel { info, error, fault };

// A log category of one component, written to syslog(3) under the ident "Calvento" as
// "[category] message". Messages never carry a secret: name the item, not its contents.
class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}

    void info(std::string_view message) const { write(LogLevel::info, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void fault(std::string_view message) const { write(LogLevel::fault, message); }

    const std::string& category() const noexcept { return category_; }

private:
    void write(LogLevel level, std::string_view message) const;
    std::string category_;
};

// Tests capture messages instead of writing to syslog; an empty function restores syslog.
using LogSink = std::function<void(LogLevel, std::string_view category, std::string_view message)>;
void setLogSinkForTesting(LogSink sink);

}  // namespace tessaly
