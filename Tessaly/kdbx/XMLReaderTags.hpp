#pragma once

// Element names the XML reader acts on, classified once per element start.

#include <cstdint>
#include <string_view>

namespace tessaly::xmlreader {

enum class Tag : std::uint8_t {
    other,
    Root,
    Meta,
    CustomIcons,
    Icon,
    Group,
    History,
    Entry,
    AutoType,
    Association,
    DeletedObjects,
    DeletedObject,
    String,
    Binary,
    Key,
    Value,
    Times,
    RecycleBinUUID,
    MaintenanceHistoryDays,
    HistoryMaxItems,
    HistoryMaxSize,
    UUID,
    Data,
    CustomIconUUID,
    Name,
    Notes,
    IconID,
    CreationTime,
    LastModificationTime,
    ExpiryTime,
    Expires,
    LocationChanged,
    Tags,
    IsExpanded,
    EnableSearching,
    EnableAutoType,
    DefaultAutoTypeSequence,
    DeletionTime,
    Enabled,
    DataTransferObfuscation,
    DefaultSequence,
    Window,
    KeystrokeSequence,
};

Tag classify(std::string_view name) noexcept;
// The element name of a tag; empty for `other`.
std::string_view tagName(Tag tag) noexcept;

// Whether the text, lower-cased, is the given lower-case ASCII word. No letter outside
// ASCII lower-cases into "true" or "false", so ASCII folding is exact for these words.
bool equalsLowercased(std::string_view text, std::string_view lowerWord) noexcept;

}  // namespace tessaly::xmlreader
