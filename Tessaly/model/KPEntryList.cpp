/*
 * Implements a list whose copies share their entries, copying one only when it is about to change.
 * Entries passed by value are moved into new shared objects created non-const, which is what lets
 * `writable` cast the const away later.
 */
#include "Tessaly/model/KPEntryList.hpp"

#include <stdexcept>

namespace tessaly {

KPEntryList::KPEntryList(std::initializer_list<KPEntry> entries) {
    items_.reserve(entries.size());
    // An initializer list offers only const elements, so these are copied; the vector overload can
    // move its own.
    for (const auto& entry : entries) items_.push_back(std::make_shared<KPEntry>(entry));
}

KPEntryList::KPEntryList(std::vector<KPEntry> entries) {
    items_.reserve(entries.size());
    for (auto& entry : entries) items_.push_back(std::make_shared<KPEntry>(std::move(entry)));
}

void KPEntryList::push_back(KPEntry entry) { items_.push_back(std::make_shared<KPEntry>(std::move(entry))); }

void KPEntryList::push_back(KPEntryConstPtr entry) {
    // Iteration and indexing dereference without a check, so a null must not get in.
    if (!entry) throw std::invalid_argument("KPEntryList holds no null entry");
    items_.push_back(std::move(entry));
}

KPEntryList::const_iterator KPEntryList::insert(const_iterator position, KPEntry entry) {
    return const_iterator(items_.insert(position.base(), std::make_shared<KPEntry>(std::move(entry))));
}

// Points the slot at a new object, so other lists holding the old entry keep it unchanged. An
// index past the end throws std::out_of_range.
void KPEntryList::replace(size_type i, KPEntry entry) { items_.at(i) = std::make_shared<KPEntry>(std::move(entry)); }

void KPEntryList::replace(const_iterator position, KPEntry entry) {
    replace(static_cast<size_type>(position.base() - items_.cbegin()), std::move(entry));
}

KPEntryList::const_iterator KPEntryList::erase(const_iterator position) {
    return const_iterator(items_.erase(position.base()));
}

KPEntryList::const_iterator KPEntryList::erase(const_iterator first, const_iterator last) {
    return const_iterator(items_.erase(first.base(), last.base()));
}

std::vector<KPEntry> KPEntryList::values() const {
    std::vector<KPEntry> out;
    out.reserve(items_.size());
    for (const auto& entry : items_) out.push_back(*entry);
    return out;
}

// With two holders, this slot is pointed at a copy and the other holder keeps the original.
KPEntry& KPEntryList::writable(KPEntryConstPtr& entry) {
    // Held here alone, so nothing else can see the change: every entry a list makes is
    // created mutable, and shared ones are only ever read.
    if (entry.use_count() != 1) entry = std::make_shared<KPEntry>(*entry);
    return const_cast<KPEntry&>(*entry);
}

}  // namespace tessaly
