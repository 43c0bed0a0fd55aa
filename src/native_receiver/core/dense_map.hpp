#pragma once
// A hash map for indexes with an entry per resource: the entries lie side by side in one
// vector and an open-addressed table of 32-bit positions finds them, so an entry costs its own
// bytes and about 7 more, with no node, no bucket list and no allocation of its own. The vector
// grows by a quarter at a time, so a large index keeps little room spare. Erasing moves the
// last entry into the hole: iteration order is arbitrary, and an iterator or pointer to an
// entry is good only until the map next changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kestrova::native_receiver {

template <class K, class V, class Hash, class Eq = std::equal_to<K>>
class DenseMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.data(); }
    iterator end() { return entries_.data() + entries_.size(); }
    const_iterator begin() const { return entries_.data(); }
    const_iterator end() const { return entries_.data() + entries_.size(); }

    void clear() {
        entries_.clear();
        std::ranges::fill(slots_, 0);
    }

    // Room for `count` entries without growing either part.
    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (slots_for(count) > slots_.size()) rehash(slots_for(count));
    }

    iterator find(const K& key) {
        const std::size_t slot = slot_of(key);
        return slots_.empty() || slots_[slot] == 0 ? end() : entries_.data() + (slots_[slot] - 1);
    }
    const_iterator find(const K& key) const { return const_cast<DenseMap&>(*this).find(key); }
    bool contains(const K& key) const { return find(key) != end(); }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(K key, Args&&... args) {
        if (slots_for(entries_.size() + 1) > slots_.size()) rehash(slots_for(entries_.size() + 1));
        const std::size_t slot = slot_of(key);
        if (slots_[slot] != 0) return {entries_.data() + (slots_[slot] - 1), false};
        if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + entries_.size() / 4 + 16);
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        slots_[slot] = static_cast<std::uint32_t>(entries_.size());
        return {entries_.data() + (entries_.size() - 1), true};
    }
    std::pair<iterator, bool> emplace(K key, V value) { return try_emplace(std::move(key), std::move(value)); }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(K key, M&& value) {
        auto placed = try_emplace(std::move(key), std::forward<M>(value));
        if (!placed.second) placed.first->second = std::forward<M>(value);
        return placed;
    }
    V& operator[](K key) { return try_emplace(std::move(key)).first->second; }

    // Takes out the entry; the last entry moves into its place, so `position` then holds that
    // one (or is end()). end() takes out nothing.
    iterator erase(const_iterator position) {
        if (position == end()) return end();
        const auto index = static_cast<std::size_t>(position - entries_.data());
        remove_slot(slot_of(entries_[index].first));
        const std::size_t last = entries_.size() - 1;
        if (index != last) {
            std::size_t moved = slot_of(entries_[last].first);
            entries_[index] = std::move(entries_[last]);
            slots_[moved] = static_cast<std::uint32_t>(index + 1);
        }
        entries_.pop_back();
        return entries_.data() + index;
    }
    std::size_t erase(const K& key) {
        const auto found = find(key);
        if (found == end()) return 0;
        erase(found);
        return 1;
    }

    // Equal entries, whatever their order.
    friend bool operator==(const DenseMap& a, const DenseMap& b) {
        if (a.size() != b.size()) return false;
        return std::ranges::all_of(a.entries_, [&](const value_type& entry) {
            const auto found = b.find(entry.first);
            return found != b.end() && found->second == entry.second;
        });
    }

private:
    // At most three quarters of the slots in use.
    static std::size_t slots_for(std::size_t count) {
        std::size_t slots = 16;
        while (slots / 4 * 3 < count) slots *= 2;
        return slots;
    }

    static std::size_t mixed(std::size_t hash) {
        std::uint64_t x = hash;
        x ^= x >> 31;
        x *= 0x7fb5d329728ea185ULL;
        x ^= x >> 27;
        return static_cast<std::size_t>(x);
    }

    std::size_t home(const K& key) const { return mixed(Hash{}(key)) & (slots_.size() - 1); }

    // The slot holding the key, or the empty one where it would go.
    std::size_t slot_of(const K& key) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask) {
            const std::uint32_t held = slots_[slot];
            if (held == 0 || Eq{}(entries_[held - 1].first, key)) return slot;
        }
    }

    // Empties the slot and shifts later entries of the same run back, so that every entry
    // stays reachable from its home without markers.
    void remove_slot(std::size_t hole) {
        const std::size_t mask = slots_.size() - 1;
        slots_[hole] = 0;
        for (std::size_t slot = (hole + 1) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
            const std::size_t wanted = home(entries_[slots_[slot] - 1].first);
            if (((slot - wanted) & mask) >= ((slot - hole) & mask)) {
                slots_[hole] = slots_[slot];
                slots_[slot] = 0;
                hole = slot;
            }
        }
    }

    void rehash(std::size_t slots) {
        slots_.assign(slots, 0);
        const std::size_t mask = slots - 1;
        for (std::size_t index = 0; index < entries_.size(); ++index) {
            std::size_t slot = home(entries_[index].first);
            while (slots_[slot] != 0) slot = (slot + 1) & mask;
            slots_[slot] = static_cast<std::uint32_t>(index + 1);
        }
    }

    std::vector<value_type> entries_;
    std::vector<std::uint32_t> slots_;  // 0 empty, else the entry's position + 1
};

}  // namespace kestrova::native_receiver
