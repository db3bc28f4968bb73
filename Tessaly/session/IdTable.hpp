#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// A table keyed by identifier in one allocation: open addressing with linear probing. The
// session's indexes hold one row per entry of a large tree, and a node per row (what the
// standard map does) made their allocation and release the larger part of every build.
// Rows are never removed; inserting may move every row, so nothing keeps a row's address
// across an insert.
template <class Value>
class IdTable {
    struct Slot {
        std::pair<Uuid, Value> row;
        bool used = false;
    };

public:
    using value_type = std::pair<Uuid, Value>;

    template <bool Const>
    class Iterator {
        using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<Uuid, Value>;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iterator() = default;
        Iterator(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skipUnused(); }
        reference operator*() const { return at_->row; }
        pointer operator->() const { return &at_->row; }
        Iterator& operator++() {
            ++at_;
            skipUnused();
            return *this;
        }
        Iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        void skipUnused() {
            while (at_ != end_ && !at_->used) ++at_;
        }
        SlotPtr at_ = nullptr;
        SlotPtr end_ = nullptr;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    IdTable() = default;
    IdTable(std::initializer_list<value_type> rows) {
        reserve(rows.size());
        for (const auto& [key, value] : rows) insert_or_assign(key, value);
    }
    // A set from its members.
    IdTable(std::initializer_list<Uuid> keys)
        requires std::is_empty_v<Value>
    {
        reserve(keys.size());
        for (const auto& key : keys) insert(key);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Room for `count` rows without growing.
    void reserve(std::size_t count) {
        std::size_t wanted = 16;
        while (wanted * 7 < count * 8 + 8) wanted *= 2;  // at most seven eighths full
        if (wanted > slots_.size()) rehash(wanted);
    }

    iterator begin() noexcept { return iterator(slots_.data(), slots_.data() + slots_.size()); }
    iterator end() noexcept { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
    const_iterator begin() const noexcept { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
    const_iterator end() const noexcept {
        return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
    }

    const_iterator find(const Uuid& key) const noexcept {
        const Slot* slot = lookup(key);
        return slot ? const_iterator(slot, slots_.data() + slots_.size()) : end();
    }
    iterator find(const Uuid& key) noexcept {
        Slot* slot = const_cast<Slot*>(lookup(key));
        return slot ? iterator(slot, slots_.data() + slots_.size()) : end();
    }
    bool contains(const Uuid& key) const noexcept { return lookup(key) != nullptr; }
    std::size_t count(const Uuid& key) const noexcept { return contains(key) ? 1 : 0; }
    const Value& at(const Uuid& key) const {
        const Slot* slot = lookup(key);
        if (!slot) throw std::out_of_range("IdTable::at");
        return slot->row.second;
    }

    // The row for `key`, made with a default value when there was none.
    Value& operator[](const Uuid& key) { return place(key).row.second; }
    // Sets `key`'s value; true when the row is new.
    template <class V>
    bool insert_or_assign(const Uuid& key, V&& value) {
        const std::size_t before = size_;
        place(key).row.second = std::forward<V>(value);
        return size_ != before;
    }
    // For a table used as a set.
    bool insert(const Uuid& key) {
        const std::size_t before = size_;
        place(key);
        return size_ != before;
    }

    // Same rows with equal values, whatever order they were added in.
    friend bool operator==(const IdTable& a, const IdTable& b) {
        if (a.size_ != b.size_) return false;
        // Tables filled in the same order lie alike: one pass then settles it.
        if (a.slots_.size() == b.slots_.size()) {
            bool alike = true;
            for (std::size_t i = 0; alike && i < a.slots_.size(); ++i) {
                const Slot& x = a.slots_[i];
                const Slot& y = b.slots_[i];
                alike = x.used == y.used && (!x.used || (x.row.first == y.row.first && x.row.second == y.row.second));
            }
            if (alike) return true;
        }
        for (const auto& [key, value] : a) {
            const Slot* other = b.lookup(key);
            if (!other || !(other->row.second == value)) return false;
        }
        return true;
    }

private:
    static std::size_t hashOf(const Uuid& key) noexcept {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, key.bytes.data(), 8);
        std::memcpy(&b, key.bytes.data() + 8, 8);
        std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }

    const Slot* lookup(const Uuid& key) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.row.first == key) return &slot;
        }
    }

    Slot& place(const Uuid& key) {
        if ((size_ + 1) * 8 > slots_.size() * 7) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot.used = true;
                slot.row.first = key;
                ++size_;
                return slot;
            }
            if (slot.row.first == key) return slot;
        }
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        const std::size_t mask = capacity - 1;
        for (auto& slot : old) {
            if (!slot.used) continue;
            std::size_t i = hashOf(slot.row.first) & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// A set of identifiers in the same layout.
struct IdSetMark {
    bool operator==(const IdSetMark&) const = default;
};
using IdSet = IdTable<IdSetMark>;

}  // namespace tessaly
