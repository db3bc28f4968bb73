#pragma once

// The rules of every file picker for databases and key files: what it offers, the alert of
// a failed pick, and whether a picked file is a KeePass database.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

namespace DocumentPickerService {

// The first eight bytes of every KDBX file.
inline constexpr std::array<std::uint8_t, 8> databaseSignature = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};

// Name filters of the file dialog, in order.
inline constexpr const char* databaseFilter = "KeePass databases (*.kdbx)";
inline constexpr const char* anyFileFilter = "All files (*)";
std::vector<std::string> databaseFilters();
std::vector<std::string> keyFileFilters();

struct SelectionAlert {
    std::string title;
    std::string message;

    std::string identity() const { return title + "\n" + message; }
    bool operator==(const SelectionAlert&) const = default;
};

inline constexpr const char* couldNotOpenTitle = "Couldn\u2019t Open File";

// A pick that failed: none for a cancelled one; otherwise "Couldn’t Open File" with the
// error's text.
std::optional<SelectionAlert> selectionAlert(const std::exception& error);
// A cancelled pick has no error; this names it for the callers that carry one.
std::optional<SelectionAlert> selectionAlert(std::exception_ptr error);

// "kdbx" in any letter case is a database without reading; anything else by its first
// eight bytes. Opening never waits (a FIFO, a device), and only a regular file is read.
bool isDatabaseFile(const std::filesystem::path& url);
bool hasDatabaseSignature(const std::filesystem::path& url);

}  // namespace DocumentPickerService

}  // namespace tessaly
