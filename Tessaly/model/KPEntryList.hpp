#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

// An entry that several trees may hold at once: read, never changed.
using KPEntryConstPtr = std::shared_ptr<const KPEntry>;

// A group's entries, each held through a shared pointer. Copying the list (and so the
// group) shares every entry instead of copying it; changing one entry copies that entry
// alone when anything else still holds it. Iteration and const access give `const KPEntry&`;
// the entries stay where they are while the list lives, so pointers to them stay valid
// across edits that copy the list.
class KPEntryList {
    using Storage = std::vector<KPEntryConstPtr>;

public:
    class const_iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = KPEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const KPEntry*;
        using reference = const KPEntry&;

        const_iterator() = default;
        explicit const_iterator(Storage::const_iterator base) : base_(base) {}

        reference operator*() const { return **base_; }
        pointer operator->() const { return base_->get(); }
        reference operator[](difference_type n) const { return *base_[n]; }
        // The shared pointer behind the entry.
        const KPEntryConstPtr& shared() const { return *base_; }
        Storage::const_iterator base() const { return base_; }

        const_iterator& operator++() { ++base_; return *this; }
        const_iterator operator++(int) { auto old = *this; ++base_; return old; }
        const_iterator& operator--() { --base_; return *this; }
        const_iterator operator--(int) { auto old = *this; --base_; return old; }
        const_iterator& operator+=(difference_type n) { base_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { base_ -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.base_ - b.base_; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.base_ == b.base_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.base_ <=> b.base_; }

    private:
        Storage::const_iterator base_;
    };
    using iterator = const_iterator;
    using value_type = KPEntry;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const KPEntry&;
    using const_reference = const KPEntry&;

    KPEntryList() = default;
    KPEntryList(std::initializer_list<KPEntry> entries);
    KPEntryList(std::vector<KPEntry> entries);  // NOLINT: a plain list of entries is one

    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void reserve(size_type count) { items_.reserve(count); }

    const_iterator begin() const noexcept { return const_iterator(items_.cbegin()); }
    const_iterator end() const noexcept { return const_iterator(items_.cend()); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    const KPEntry& operator[](size_type i) const { return *items_[i]; }
    const KPEntry& at(size_type i) const { return *items_.at(i); }
    const KPEntry& front() const { return *items_.front(); }
    const KPEntry& back() const { return *items_.back(); }
    const KPEntryConstPtr& shared(size_type i) const { return items_[i]; }

    // Writable access to one entry: the entry is copied first when anything else holds it.
    // The reference is good until the list changes or is copied.
    KPEntry& operator[](size_type i) { return writable(items_[i]); }
    KPEntry& at(size_type i) { return writable(items_.at(i)); }
    KPEntry& front() { return writable(items_.front()); }
    KPEntry& back() { return writable(items_.back()); }

    void push_back(KPEntry entry);
    // Holds an entry another list holds too, without copying it.
    void push_back(KPEntryConstPtr entry);
    template <class... Args>
    KPEntry& emplace_back(Args&&... args) {
        auto entry = std::make_shared<KPEntry>(std::forward<Args>(args)...);
        KPEntry& placed = *entry;
        items_.push_back(std::move(entry));
        return placed;
    }
    const_iterator insert(const_iterator position, KPEntry entry);
    void replace(size_type i, KPEntry entry);
    void replace(const_iterator position, KPEntry entry);
    const_iterator erase(const_iterator position);
    const_iterator erase(const_iterator first, const_iterator last);
    void pop_back() { items_.pop_back(); }
    void clear() noexcept { items_.clear(); }

    template <class Predicate>
    size_type eraseIf(Predicate&& predicate) {
        return std::erase_if(items_, [&](const KPEntryConstPtr& entry) { return predicate(*entry); });
    }

    // Copies of the entries, for callers that want plain values.
    std::vector<KPEntry> values() const;

private:
    static KPEntry& writable(KPEntryConstPtr& entry);
    Storage items_;
};

template <class Predicate>
std::size_t erase_if(KPEntryList& list, Predicate&& predicate) {
    return list.eraseIf(std::forward<Predicate>(predicate));
}

}  // namespace tessaly
