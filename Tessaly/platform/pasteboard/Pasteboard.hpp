#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// The general pasteboard (the desktop clipboard). The change count grows on every change
// made through any program, so a caller can tell whether its own copy is still there.
class Pasteboard {
public:
    static constexpr std::string_view plainTextType = "text/plain;charset=utf-8";
    // Clipboard managers that honour either marker skip the copy.
    static constexpr std::string_view concealedType = "org.nspasteboard.ConcealedType";
    static constexpr std::string_view kdePasswordHintType = "x-kde-passwordManagerHint";
    static constexpr std::string_view kdePasswordHintValue = "secret";

    enum class Marking { plain, concealed };

    virtual ~Pasteboard() = default;

    // Replaces the contents with the text; concealed adds both markers (the macOS one empty,
    // the KDE one "secret").
    virtual void setString(std::string_view text, Marking marking) = 0;
    virtual void clearContents() = 0;
    // The plain text held now, if any.
    virtual std::optional<SecureString> string() const = 0;
    // The types held now and their contents.
    virtual std::vector<std::string> types() const = 0;
    virtual std::optional<SecureBytes> data(std::string_view type) const = 0;
    virtual std::int64_t changeCount() const = 0;
};

// The test double; simulateExternalCopy plays another program copying.
class InMemoryPasteboard final : public Pasteboard {
public:
    void setString(std::string_view text, Marking marking) override;
    void clearContents() override;
    std::optional<SecureString> string() const override;
    std::vector<std::string> types() const override;
    std::optional<SecureBytes> data(std::string_view type) const override;
    std::int64_t changeCount() const override;

    void simulateExternalCopy(std::string_view text) { setString(text, Marking::plain); }

private:
    mutable std::mutex mutex_;
    std::map<std::string, SecureBytes, std::less<>> contents_;
    std::int64_t changeCount_ = 0;
};

}  // namespace tessaly
