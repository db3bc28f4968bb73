/*
 * Parses an XML key file with expat into a version text, a data text and an optional Hash
 * attribute. readXmlKeyFile feeds the document in slices to callbacks that share one Delegate: a
 * start tag clears the collected text, character data extends it, and an end tag stores it if the
 * enclosing element fits. The result is built only once the whole document has parsed without a
 * refusal.
 */
#include "Tessaly/model/XmlKeyFileReader.hpp"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::keyfile_detail {
namespace {

// expat copies the document into its own buffers; zero them before they are
// freed so the key bytes do not linger on the heap.
struct alignas(std::max_align_t) BlockHeader {
    // Kept because free and realloc receive only a pointer, yet must know how many bytes to zero
    // or copy.
    std::size_t size;
};

void* zeroingMalloc(std::size_t size) {
    // Without this check the sum could wrap and yield a block smaller than the caller asked for.
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!block) return nullptr;
    block->size = size;
    // The header's size is a multiple of the strictest alignment, so the address after it suits
    // any type expat stores.
    return block + 1;
}

void zeroingFree(void* ptr) {
    if (!ptr) return;
    auto* block = static_cast<BlockHeader*>(ptr) - 1;
    secureZero(ptr, block->size);
    std::free(block);
}

// Always moves to a new block, since std::realloc could release the old one unzeroed. On failure
// the old block stays valid, as expat expects.
void* zeroingRealloc(void* ptr, std::size_t size) {
    if (!ptr) return zeroingMalloc(size);
    void* fresh = zeroingMalloc(size);
    if (!fresh) return nullptr;
    auto* old = static_cast<BlockHeader*>(ptr) - 1;
    // Copies the smaller size: growing 100 bytes to 200 copies 100, shrinking 200 to 50 copies 50.
    std::memcpy(fresh, ptr, old->size < size ? old->size : size);
    zeroingFree(ptr);
    return fresh;
}

const XML_Memory_Handling_Suite zeroingMemory{zeroingMalloc, zeroingRealloc, zeroingFree};

struct Delegate {
    XML_Parser parser = nullptr;
    SecureString version;
    SecureString dataContent;
    std::optional<SecureString> dataHashAttribute;
    bool foundKeyData = false;
    std::string currentElement;
    SecureString currentText;
    bool inMeta = false;
    bool inKey = false;
    int cdataDepth = 0;
    bool refused = false;
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& d = *static_cast<Delegate*>(user);
    d.currentElement = name;
    // Text before a child element is dropped: <Data>ab<x>c</x>d</Data> ends up as "cd".
    d.currentText.clear();
    std::string_view element(name);
    if (element == "Meta") {
        d.inMeta = true;
    } else if (element == "Key") {
        d.inKey = true;
    } else if (element == "Data" && d.inKey) {
        // A later Data without a Hash must not inherit the one before it.
        d.dataHashAttribute.reset();
        // Only what the tag itself says: defaults from an ATTLIST in the DTD are left out.
        const int specified = XML_GetSpecifiedAttributeCount(d.parser);
        // Names and values alternate and both are counted, so one written attribute gives 2;
        // defaulted ones follow.
        for (auto a = attributes; a && a[0] && a - attributes < specified; a += 2) {
            if (std::string_view(a[0]) == "Hash") d.dataHashAttribute = SecureString(a[1]);
        }
    }
}

void XMLCALL onEnd(void* user, const XML_Char* name) {
    auto& d = *static_cast<Delegate*>(user);
    std::string_view element(name);
    if (element == "Meta") {
        d.inMeta = false;
    } else if (element == "Key") {
        d.inKey = false;
    } else if (element == "Version" && d.inMeta) {
        d.version = trimWhitespace(d.currentText);
    } else if (element == "Data" && d.inKey) {
        d.dataContent = d.currentText;
        // Set even for an empty Data, which empty content alone could not tell from a missing one.
        d.foundKeyData = true;
    }
}

void XMLCALL onText(void* user, const XML_Char* text, int length) {
    auto& d = *static_cast<Delegate*>(user);
    // expat may deliver one run of text in several calls, hence the append. Text inside CDATA
    // sections is left out.
    if (d.cdataDepth == 0) d.currentText.append(text, static_cast<std::size_t>(length));
}

void XMLCALL onCdataStart(void* user) { ++static_cast<Delegate*>(user)->cdataDepth; }
void XMLCALL onCdataEnd(void* user) { --static_cast<Delegate*>(user)->cdataDepth; }

// A DOCTYPE is read past and its DTD ignored, as other programs do; but a document that
// declares an entity, or refers to one nobody declared, is refused before anything is
// expanded (no billion laughs, no external fetches).
void refuse(Delegate& d) {
    d.refused = true;
    XML_StopParser(d.parser, XML_FALSE);
}

void XMLCALL onEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    refuse(*static_cast<Delegate*>(user));
}

void XMLCALL onSkippedEntity(void* user, const XML_Char*, int) { refuse(*static_cast<Delegate*>(user)); }

int XMLCALL onExternalEntityRef(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

SecureString removeWhitespace(std::string_view text) {
    SecureString out;
    out.reserve(text.size());
    // Steps by scalar, so multi-byte white space such as U+00A0 is removed whole.
    for (std::size_t offset = 0; offset < text.size();) {
        auto [c, next] = unicode::scalarAt(text, offset);
        if (!unicode::isWhitespace(c)) out.append(text.substr(offset, next - offset));
        offset = next;
    }
    return out;
}

SecureString trimWhitespace(std::string_view text) { return SecureString(unicode::trimmed(text)); }

std::optional<XmlKeyFileContent> readXmlKeyFile(ByteView data) {
    // No namespace separator means names arrive as written: a prefixed "k:Data" does not match
    // "Data".
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &zeroingMemory, nullptr);
    if (!parser) return std::nullopt;
    Delegate d;
    d.parser = parser;
    XML_SetUserData(parser, &d);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetCdataSectionHandler(parser, onCdataStart, onCdataEnd);
    XML_SetEntityDeclHandler(parser, onEntityDeclaration);
    XML_SetSkippedEntityHandler(parser, onSkippedEntity);
    XML_SetExternalEntityRefHandler(parser, onExternalEntityRef);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // Feed in slices so a file larger than INT_MAX cannot overflow the length.
    constexpr std::size_t slice = 1 << 20;
    bool ok = true;
    std::size_t offset = 0;
    // The body runs once even for empty input, so expat gets its final call and reports the
    // missing root element.
    do {
        std::size_t n = std::min(slice, data.size() - offset);
        // With 2.5 MiB the calls take 1, 1 and 0.5 MiB, and only the third is final.
        bool last = offset + n == data.size();
        if (XML_Parse(parser, reinterpret_cast<const char*>(data.data() + offset), static_cast<int>(n),
                      last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        offset += n;
    } while (offset < data.size());
    XML_ParserFree(parser);

    if (!ok || d.refused || !d.foundKeyData) return std::nullopt;
    return XmlKeyFileContent{std::move(d.version), std::move(d.dataContent), std::move(d.dataHashAttribute)};
}

}  // namespace tessaly::keyfile_detail
