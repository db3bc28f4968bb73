#pragma once

// What the save roads report, and their own failures.

#include <functional>
#include <string>
#include <variant>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// The other version found where the save expected the opened bytes.
struct SaveConflict {
    Bytes remoteSHA512;
    Bytes remoteData;  // the other version's whole encrypted file

    bool operator==(const SaveConflict&) const = default;
};

// What a save road reports: the digest of what it wrote, or the conflict it found instead.
struct SaveResult {
    struct Saved {
        Bytes newSHA512;
        bool operator==(const Saved&) const = default;
    };
    std::variant<Saved, SaveConflict> value;

    static SaveResult saved(Bytes newSHA512) { return {Saved{std::move(newSHA512)}}; }
    static SaveResult conflict(SaveConflict conflict) { return {std::move(conflict)}; }

    const Saved* ifSaved() const noexcept { return std::get_if<Saved>(&value); }
    const SaveConflict* ifConflict() const noexcept { return std::get_if<SaveConflict>(&value); }

    bool operator==(const SaveResult&) const = default;
};

enum class SaveErrorCode {
    databaseIsReadOnly,
    databaseLocationUnavailable,
    saveContextUnavailable,
    rekeyVerificationFailed,
    rekeyAppliedRemotely,
};

// The save roads' own failures.
class SaveError : public TypedError<SaveErrorCode> {
public:
    explicit SaveError(SaveErrorCode code) : TypedError(code, text(code)) {}
    static std::string text(SaveErrorCode code);
    bool operator==(const SaveError& other) const noexcept { return code() == other.code(); }
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::SaveError> {
    std::size_t operator()(const tessaly::SaveError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.code()));
    }
};
