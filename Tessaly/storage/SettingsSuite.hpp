#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::storage {

// A settings suite kept as one JSON object in a file. Every change is one
// load-change-save cycle under an exclusive cross-process lock, written atomically,
// so two processes never lose each other's keys. Data values are Base64 strings.
class SettingsSuite {
public:
    explicit SettingsSuite(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const noexcept { return file_; }

    std::optional<nlohmann::json> value(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;

    // Each returns whether the file was written.
    bool set(std::string_view key, nlohmann::json value);
    bool setData(std::string_view key, ByteView bytes);
    bool remove(std::string_view key);
    // Runs change on the whole stored object inside one locked cycle.
    bool update(const std::function<void(nlohmann::json&)>& change);

    nlohmann::json snapshot() const;

private:
    std::filesystem::path file_;
};

}  // namespace tessaly::storage
