// Feeds one input to the Auto-Type sequence parser, then the sequence checks the editors and
// the coordinator run on what it yields. Only AutoTypeSequenceError may come out of the
// parser; an error's position must lie inside the text, counted in characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Tessaly/autotype/AutoTypeEditForms.hpp"
#include "Tessaly/autotype/AutoTypePlan.hpp"
#include "Tessaly/autotype/AutoTypeSequence.hpp"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto sequence = AutoTypeSequence::parse(text);
        KPEntry entry;
        entry.customFields = {{"Name", "value"}};
        AutoTypeTokens::firstMissingCustomField(sequence.tokens, entry);
        AutoTypeTokens::requiresAuthentication(sequence.tokens, entry);
        for (const auto& token : sequence.tokens) {
            if (const auto* t = token.as<AutoTypeToken::Text>(); t && t->text.empty()) std::abort();
        }
    } catch (const AutoTypeSequenceError& error) {
        auto count = static_cast<std::int64_t>(autoTypeCharacters(text).size());
        if (error.position() < 0 || error.position() >= count) std::abort();
        if (error.message().empty()) std::abort();
    }
    autoTypeSequenceError(std::string(text));
    return 0;
}
