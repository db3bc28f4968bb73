#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly::testing {

inline const SymmetricKey& testSessionKey() {
    static const SymmetricKey key(Bytes(32, 0x5A));
    return key;
}

inline KDBXXMLParser::Result parseXML(std::string_view xml, std::uint32_t streamID = 0, ByteView streamKey = {}) {
    KDBXXMLParser parser(view(xml), streamKey, streamID, testSessionKey());
    return parser.parse();
}

inline std::string revealed(const EncryptedValue& value) { return std::string(value.reveal(testSessionKey())); }
inline std::optional<std::string> revealed(const HeapOptional<EncryptedValue>& value) {
    if (!value) return std::nullopt;
    return revealed(*value);
}
// A custom field's text, plain or sealed; throws std::out_of_range when there is none.
inline std::string fieldText(const KPEntry& entry, std::string_view name) {
    auto value = entry.customFieldValue(name, testSessionKey());
    if (!value) throw std::out_of_range(std::string(name));
    return std::string(value->view());
}
inline StringFieldMap revealed(const HeapOptional<SealedFieldMap>& fields) {
    StringFieldMap opened;
    if (fields) {
        for (const auto& [name, value] : *fields) opened.emplace(name, revealed(value));
    }
    return opened;
}

// A document whose "Root" holds the given XML, with the given children of "Meta".
inline std::string document(std::string_view root, std::string_view meta = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><KeePassFile><Meta>" + std::string(meta) +
           "</Meta><Root>" + std::string(root) + "</Root></KeePassFile>";
}

// The base64 text of a UUID whose 16 bytes all equal `fill`.
inline std::string uuidText(std::uint8_t fill) { return base64Encode(Bytes(16, fill)); }

inline Uuid uuidOf(std::uint8_t fill) { return *Uuid::fromBytes(Bytes(16, fill)); }

// How a parse ended: the model written back as XML, or the error's type and text.
inline std::string parseOutcome(const std::function<KDBXXMLParser::Result()>& parse, ByteView streamKey) {
    try {
        auto result = parse();
        KDBXXMLSerializer serializer(*result.root, result.meta, streamKey, testSessionKey());
        Bytes xml = serializer.serialize();
        return std::string(xml.begin(), xml.end());
    } catch (const KDBXXMLParser::NeedsWholeDocument&) {
        return "needs the whole document";
    } catch (const std::exception& error) {
        return std::string(typeid(error).name()) + ": " + error.what();
    }
}

// The only top group of a parsed document.
inline const KPGroup& topGroup(const KDBXXMLParser::Result& result) { return *result.root->groups.at(0); }

}  // namespace tessaly::testing
