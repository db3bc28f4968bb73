/*
 * Wraps a basic_string that allocates through ZeroingAllocator and offers much of std::string's
 * interface. Reads go to text_ or to a string_view of it. Writes that may lengthen the text call
 * makeRoom before touching text_, and those that may shorten it end in wipeFrom. Several
 * assignments build a new string and swap it in, so the old buffer goes away with the temporary. A
 * new mutating member has to keep to this order, because text_ left to itself would store a short
 * text inside the object.
 */
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Text that held a secret (a revealed password, a decoded key). Its bytes live only on
// the zeroing heap: a plain string keeps short texts inside the object, where neither
// destruction nor a move erases them. Content goes to the heap before the first byte is
// written, and a moved-from string keeps nothing.
class SecureString {
    using Storage = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

public:
    using value_type = char;
    using traits_type = std::char_traits<char>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = char&;
    using const_reference = const char&;
    using pointer = char*;
    using const_pointer = const char*;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;
    static constexpr size_type npos = std::string_view::npos;

    SecureString() noexcept = default;
    // Reads up to the first zero byte, so text must be a terminated string; the overload with a
    // length keeps embedded zeros.
    SecureString(const char* text) : SecureString(std::string_view(text)) {}
    SecureString(const char* text, size_type length) : SecureString(std::string_view(text, length)) {}
    explicit SecureString(std::string_view text) { append(text); }
    SecureString(size_type count, char c) { append(count, c); }
    template <std::input_iterator It>
    SecureString(It first, It last) {
        append(first, last);
    }
    // Goes through append instead of copying text_: a copied basic_string may put a short text in
    // its inline buffer even when the source holds it on the heap.
    SecureString(const SecureString& other) : SecureString(other.view()) {}
    SecureString(SecureString&& other) noexcept : text_(std::move(other.text_)) { other.forget(); }
    ~SecureString() = default;

    SecureString& operator=(const SecureString& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        // Without this test a self-move would reach forget() and erase the string's own text.
        if (this != &other) {
            text_ = std::move(other.text_);
            other.forget();
        }
        return *this;
    }
    SecureString& operator=(std::string_view text) { return assign(text); }
    // Needed beside the string_view overload: a literal converts equally well to a string_view and
    // to a SecureString, so the assignment would be ambiguous.
    SecureString& operator=(const char* text) { return assign(std::string_view(text)); }

    // Reading.
    size_type size() const noexcept { return text_.size(); }
    size_type length() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    size_type capacity() const noexcept { return text_.capacity(); }
    const char* data() const noexcept { return text_.data(); }
    char* data() noexcept { return text_.data(); }
    const char* c_str() const noexcept { return text_.c_str(); }
    const_iterator begin() const noexcept { return text_.begin(); }
    const_iterator end() const noexcept { return text_.end(); }
    const_iterator cbegin() const noexcept { return text_.cbegin(); }
    const_iterator cend() const noexcept { return text_.cend(); }
    iterator begin() noexcept { return text_.begin(); }
    iterator end() noexcept { return text_.end(); }
    const char& operator[](size_type i) const noexcept { return text_[i]; }
    char& operator[](size_type i) noexcept { return text_[i]; }
    const char& front() const noexcept { return text_.front(); }
    const char& back() const noexcept { return text_.back(); }
    char& front() noexcept { return text_.front(); }
    char& back() noexcept { return text_.back(); }

    // The view points into the buffer, so it is valid only until the next change that moves or
    // rewrites the text. It carries the length, and zero bytes inside the text are kept.
    std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
    operator std::string_view() const noexcept { return view(); }

    template <class... Args>
    size_type find(Args&&... args) const noexcept {
        return view().find(std::forward<Args>(args)...);
    }
    template <class... Args>
    size_type rfind(Args&&... args) const noexcept {
        return view().rfind(std::forward<Args>(args)...);
    }
    template <class... Args>
    size_type find_first_of(Args&&... args) const noexcept {
        return view().find_first_of(std::forward<Args>(args)...);
    }
    template <class... Args>
    size_type find_first_not_of(Args&&... args) const noexcept {
        return view().find_first_not_of(std::forward<Args>(args)...);
    }
    template <class... Args>
    size_type find_last_of(Args&&... args) const noexcept {
        return view().find_last_of(std::forward<Args>(args)...);
    }
    template <class... Args>
    size_type find_last_not_of(Args&&... args) const noexcept {
        return view().find_last_not_of(std::forward<Args>(args)...);
    }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool starts_with(char c) const noexcept { return view().starts_with(c); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
    bool ends_with(char c) const noexcept { return view().ends_with(c); }
    bool contains(std::string_view part) const noexcept { return view().find(part) != npos; }
    bool contains(char c) const noexcept { return view().find(c) != npos; }
    int compare(std::string_view other) const noexcept { return view().compare(other); }
    // The part is a SecureString with a buffer of its own. A position equal to the size gives an
    // empty one, a larger position throws std::out_of_range, and a count past the end is cut to
    // what is there.
    SecureString substr(size_type position = 0, size_type count = npos) const {
        return SecureString(view().substr(position, count));
    }

    // Changing. Every write first moves the text to the heap; bytes a write leaves
    // beyond the new end are zeroed.
    SecureString& append(std::string_view text) {
        makeRoom(text_.size() + text.size());
        text_.append(text);
        return *this;
    }
    SecureString& append(const char* text, size_type length) { return append(std::string_view(text, length)); }
    SecureString& append(size_type count, char c) {
        makeRoom(text_.size() + count);
        text_.append(count, c);
        return *this;
    }
    template <std::input_iterator It>
    SecureString& append(It first, It last) {
        // Adjacent one-byte elements, such as unsigned char, are taken as one block with a known
        // length. Other iterators may be readable only once, so their length cannot be measured
        // first and they are appended element by element, each cast to char.
        if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1) {
            const auto count = static_cast<size_type>(last - first);
            return append(std::string_view(reinterpret_cast<const char*>(std::to_address(first)), count));
        } else {
            for (; first != last; ++first) push_back(static_cast<char>(*first));
            return *this;
        }
    }
    SecureString& operator+=(std::string_view text) { return append(text); }
    SecureString& operator+=(const char* text) { return append(std::string_view(text)); }
    SecureString& operator+=(char c) {
        push_back(c);
        return *this;
    }
    void push_back(char c) {
        makeRoom(text_.size() + 1);
        text_.push_back(c);
    }
    void pop_back() noexcept { shrinkTo(text_.size() - 1); }
    SecureString& assign(std::string_view text) {
        // The text may be a part of this one: it is copied out before anything changes.
        if (!text.empty() && text.data() >= text_.data() && text.data() < text_.data() + text_.size()) {
            // The copy has its own buffer, so the source stays readable until it is complete.
            // Assigning the view of "cde" within "abcdef" builds "cde", swaps it in and leaves
            // "abcdef" to be released with the temporary.
            SecureString copy(text);
            swap(copy);
            return *this;
        }
        // The old length has to be noted before the assignment, as it is the only record of how
        // far the former text reached.
        const size_type before = text_.size();
        makeRoom(text.size());
        text_.assign(text);
        wipeFrom(before);
        return *this;
    }
    SecureString& assign(size_type count, char c) {
        SecureString copy(count, c);
        swap(copy);
        return *this;
    }
    template <std::input_iterator It>
    SecureString& assign(It first, It last) {
        // The range is read in full before this string changes, so it may lie within this string,
        // and an exception on the way leaves the old text as it was.
        SecureString copy(first, last);
        swap(copy);
        return *this;
    }
    SecureString& insert(size_type position, std::string_view text) {
        makeRoom(text_.size() + text.size());
        text_.insert(position, text);
        return *this;
    }
    SecureString& insert(size_type position, size_type count, char c) {
        makeRoom(text_.size() + count);
        text_.insert(position, count, c);
        return *this;
    }
    SecureString& replace(size_type position, size_type count, std::string_view text) {
        const size_type before = text_.size();
        // Reserves as if nothing were removed, an upper bound on the new length, so the
        // replacement itself never has to reallocate. Replacing 8 of 20 bytes with 2 reserves for
        // 22 and ends at 14.
        makeRoom(before + text.size());
        text_.replace(position, count, text);
        wipeFrom(before);
        return *this;
    }
    SecureString& erase(size_type position = 0, size_type count = npos) {
        const size_type before = text_.size();
        // Throws std::out_of_range when position is past the end, before anything has changed.
        text_.erase(position, count);
        wipeFrom(before);
        return *this;
    }
    iterator erase(const_iterator first, const_iterator last) {
        // Turned into an index first, because the iterators no longer hold once the text changes.
        // The result points at the byte that followed the removed range, or at end() when there is
        // none.
        const auto position = static_cast<size_type>(first - text_.cbegin());
        erase(position, static_cast<size_type>(last - first));
        return text_.begin() + static_cast<difference_type>(position);
    }
    void clear() noexcept { shrinkTo(0); }
    void resize(size_type count, char c = '\0') {
        // The capacity stays as it is when the text gets shorter; only the bytes given up are
        // zeroed.
        if (count <= text_.size()) return shrinkTo(count);
        makeRoom(count);
        text_.resize(count, c);
    }
    void reserve(size_type count) { makeRoom(count); }
    void swap(SecureString& other) noexcept { text_.swap(other.text_); }

    friend bool operator==(const SecureString& a, const SecureString& b) noexcept { return a.view() == b.view(); }
    // Bytes compare as unsigned values, so those from 0x80 up sort after all ASCII.
    friend std::strong_ordering operator<=>(const SecureString& a, const SecureString& b) noexcept {
        return a.view() <=> b.view();
    }
    friend bool operator==(const SecureString& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SecureString& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    // The const char* overloads settle an ambiguity: a literal could otherwise become either a
    // string_view or a SecureString.
    friend bool operator==(const SecureString& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SecureString& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }

    friend SecureString operator+(const SecureString& a, std::string_view b) {
        SecureString out;
        out.reserve(a.size() + b.size());
        // append returns an lvalue reference, so without std::move the return would copy the whole
        // text once more.
        return std::move(out.append(a.view()).append(b));
    }
    friend SecureString operator+(std::string_view a, const SecureString& b) {
        SecureString out;
        out.reserve(a.size() + b.size());
        return std::move(out.append(a).append(b.view()));
    }
    friend SecureString operator+(const SecureString& a, const SecureString& b) { return a + b.view(); }
    friend SecureString operator+(const SecureString& a, const char* b) { return a + std::string_view(b); }
    friend SecureString operator+(const char* a, const SecureString& b) { return std::string_view(a) + b; }

private:
    // Makes room for `total` bytes on the heap. A string still inside the object holds
    // nothing (see above), so moving it out copies no secret.
    void makeRoom(size_type total) {
        // The second test is what forces short texts out: a new string may have enough inline
        // capacity for 5 bytes, yet it must still move to the heap before they are written.
        if (text_.capacity() >= total && text_.capacity() >= heapCapacity()) return;
        // Growing by at least half keeps repeated push_back calls from reallocating each time: at
        // capacity 100, a request for 101 reserves 150. With an inline capacity of 15, a first
        // text of 5 bytes asks for max(5, 16, 22) = 22.
        text_.reserve(std::max({total, heapCapacity(), text_.capacity() + text_.capacity() / 2}));
    }
    void shrinkTo(size_type count) noexcept {
        const size_type before = text_.size();
        // A count at or below the current size never allocates, which lets this function and its
        // callers be noexcept.
        text_.resize(count);
        wipeFrom(before);
    }
    // Zeroes what a shorter text left between its end and the old end.
    void wipeFrom(size_type before) noexcept {
        // The byte at the new size is already the terminator, so zeroing starts one later and runs
        // through the old terminator. Going from 10 bytes to 4 zeroes 6 bytes, indexes 5 to 10.
        // The test also keeps the unsigned subtraction from wrapping when the text grew.
        if (before > text_.size()) secureZero(text_.data() + text_.size() + 1, before - text_.size());
    }
    // After a move the other string may hold this one's old buffer: zero all of it.
    void forget() noexcept {
        text_.clear();
        // Runs over the capacity, not the size, which is 0 by now. The zeros include the
        // terminator's place, so the string remains a valid empty one.
        secureZero(text_.data(), text_.capacity());
    }
    // The smallest capacity that is certain to be on the heap.
    static size_type heapCapacity() noexcept {
        // An empty Storage has allocated nothing, so its capacity is that of the inline buffer.
        // One more byte cannot fit there.
        static const size_type inlineCapacity = Storage().capacity();
        return inlineCapacity + 1;
    }

    Storage text_;
};

// Found by argument-dependent lookup, so generic code exchanges the buffers directly instead of
// making three moves.
inline void swap(SecureString& a, SecureString& b) noexcept { a.swap(b); }

}  // namespace tessaly
