/*
 * Provides an optional whose value sits in a unique_ptr, a null pointer being the only mark of
 * absence. Compile-time traits sort the arguments, so that plain values, std::optional and nullopt
 * each reach their own constructor or assignment. Copy and value assignments write into an
 * existing box where there is one and allocate only when there is none. Comparison and hashing
 * look at the value, not at the pointer.
 */
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaly {

// Declared ahead so that the trait below can be specialized for it before the class uses that
// trait.
template <class T>
class HeapOptional;

namespace detail {
template <class T>
inline constexpr bool isHeapOptional = false;
template <class T>
inline constexpr bool isHeapOptional<HeapOptional<T>> = true;
template <class T>
inline constexpr bool isStdOptional = false;
template <class T>
inline constexpr bool isStdOptional<std::optional<T>> = true;
}  // namespace detail

// An optional value that, when present, lives on the heap: absent, it costs one pointer.
// For members that are rarely set in a type held by the hundred thousand. A value: copies
// are deep, moves take the box, and == compares the values as std::optional does.
template <class T>
class HeapOptional {
    // Keeps the forwarding constructor and assignment away from arguments that have overloads of
    // their own. Without it a non-const HeapOptional would match U&& better than const
    // HeapOptional&, and copying it would try to build a T from the wrapper.
    template <class U>
    static constexpr bool isValueLike = !detail::isHeapOptional<std::remove_cvref_t<U>> &&
                                        !detail::isStdOptional<std::remove_cvref_t<U>> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

public:
    using value_type = T;

    HeapOptional() noexcept = default;
    HeapOptional(std::nullopt_t) noexcept {}
    // The default U = T lets a braced list, which has no type to deduce, build the value.
    template <class U = T>
        requires(isValueLike<U> && std::constructible_from<T, U &&>)
    HeapOptional(U&& value) : box_(std::make_unique<T>(std::forward<U>(value))) {}
    template <class... Args>
    explicit HeapOptional(std::in_place_t, Args&&... args) : box_(std::make_unique<T>(std::forward<Args>(args)...)) {}
    HeapOptional(const std::optional<T>& other) {
        if (other) box_ = std::make_unique<T>(*other);
    }
    // The source keeps its moved-from value and still reports having one, as a std::optional does
    // after a move.
    HeapOptional(std::optional<T>&& other) {
        if (other) box_ = std::make_unique<T>(std::move(*other));
    }
    HeapOptional(const HeapOptional& other) {
        if (other.box_) box_ = std::make_unique<T>(*other.box_);
    }
    // Only the pointer changes hands: the value keeps its address and the source becomes empty,
    // unlike a moved-from std::optional.
    HeapOptional(HeapOptional&&) noexcept = default;

    HeapOptional& operator=(const HeapOptional& other) {
        if (this == &other) return *this;
        if (!other.box_)
            box_.reset();
        else if (box_)
            *box_ = *other.box_;
        else
            box_ = std::make_unique<T>(*other.box_);
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) noexcept {
        box_.reset();
        return *this;
    }
    template <class U = T>
        requires(isValueLike<U> && std::constructible_from<T, U &&> && std::assignable_from<T&, U &&>)
    HeapOptional& operator=(U&& value) {
        if (box_)
            *box_ = std::forward<U>(value);
        else
            box_ = std::make_unique<T>(std::forward<U>(value));
        return *this;
    }
    HeapOptional& operator=(const std::optional<T>& other) {
        // Passing on the bare T reaches the forwarding assignment, which reuses the box if there
        // is one.
        if (other)
            *this = *other;
        else
            box_.reset();
        return *this;
    }
    HeapOptional& operator=(std::optional<T>&& other) {
        if (other)
            *this = std::move(*other);
        else
            box_.reset();
        return *this;
    }

    bool has_value() const noexcept { return box_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // The dereferencing operators do not check: a value must be present. value() is the form that
    // throws when there is none.
    T& operator*() & noexcept { return *box_; }
    const T& operator*() const& noexcept { return *box_; }
    // Moving the value out leaves the box in place, so has_value() stays true.
    T&& operator*() && noexcept { return std::move(*box_); }
    T* operator->() noexcept { return box_.get(); }
    const T* operator->() const noexcept { return box_.get(); }

    T& value() & { return checked(); }
    const T& value() const& {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }
    T&& value() && { return std::move(checked()); }
    template <class U>
    T value_or(U&& fallback) const& {
        return box_ ? *box_ : static_cast<T>(std::forward<U>(fallback));
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        // The old value is destroyed before the new one is built, so the arguments must not refer
        // into it. If the constructor throws, the object is left empty.
        box_.reset();
        box_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *box_;
    }
    void reset() noexcept { box_.reset(); }
    void swap(HeapOptional& other) noexcept { box_.swap(other.box_); }

    // The same value as a std::optional, for interfaces that take one.
    operator std::optional<T>() const {
        // Copies the value; this object keeps its own.
        if (!box_) return std::nullopt;
        return *box_;
    }

    // Two absent values are equal, and an absent one differs from any present one; the values are
    // compared only when both exist.
    friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || *a == *b;
    }
    friend bool operator==(const HeapOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const HeapOptional& a, const std::optional<T>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || *a == *b;
    }
    // The reversed form and != follow from C++20's rewritten comparisons.
    template <class U>
        requires(isValueLike<U>)
    friend bool operator==(const HeapOptional& a, const U& value) {
        return a.has_value() && *a == value;
    }

private:
    T& checked() {
        if (!box_) throw std::bad_optional_access();
        return *box_;
    }

    std::unique_ptr<T> box_;
};

}  // namespace tessaly

template <class T>
struct std::hash<tessaly::HeapOptional<T>> {
    // Hashes as std::optional<T> does: the value's hash when present.
    std::size_t operator()(const tessaly::HeapOptional<T>& value) const noexcept {
        // A present value may hash to 0 as well; == still tells it from an absent one.
        return value ? std::hash<T>{}(*value) : static_cast<std::size_t>(0);
    }
};
