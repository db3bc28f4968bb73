/*
 * Keeps a pasteboard in memory as a map from type name to bytes. Writers replace the whole map and
 * raise the change count under one mutex, so a reader on another thread finds either the old
 * contents or the new, never a mixture. Readers hand out copies.
 */
#include "Tessaly/platform/pasteboard/Pasteboard.hpp"

namespace tessaly {

void InMemoryPasteboard::setString(std::string_view text, Marking marking) {
    std::lock_guard lock(mutex_);
    contents_.clear();
    contents_.emplace(std::string(plainTextType), SecureBytes(text.begin(), text.end()));
    if (marking == Marking::concealed) {
        // Stored without bytes: the entry's presence in types() is the whole signal.
        contents_.emplace(std::string(concealedType), SecureBytes{});
        contents_.emplace(std::string(kdePasswordHintType),
                          SecureBytes(kdePasswordHintValue.begin(), kdePasswordHintValue.end()));
    }
    // Raised once per call, however many types were written.
    ++changeCount_;
}

void InMemoryPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    contents_.clear();
    // Counts as a change even when nothing was held.
    ++changeCount_;
}

std::optional<SecureString> InMemoryPasteboard::string() const {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(plainTextType);
    if (it == contents_.end()) return std::nullopt;
    return SecureString(it->second.begin(), it->second.end());
}

std::vector<std::string> InMemoryPasteboard::types() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [type, _] : contents_) out.push_back(type);
    return out;
}

std::optional<SecureBytes> InMemoryPasteboard::data(std::string_view type) const {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(type);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
}

std::int64_t InMemoryPasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

}  // namespace tessaly
