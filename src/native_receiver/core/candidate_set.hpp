#pragma once
// The transfers of one upload in the order a status shows them. Nearly all of a library's
// resources are verified and stamped in the receiver's own time form, and they never move
// again: those are kept as a packed time and id (32 bytes) in sorted blocks, the rest as keys.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "native_receiver/core/packed_text.hpp"
#include "native_receiver/core/sorted_blocks.hpp"

namespace kestrova::native_receiver {

// The place of a resource among its upload's transfers: in transfer first, then pending,
// failed, verified, the rest; within a rank the most recently updated first, then by id.
struct TransferCandidateKey {
    std::uint8_t rank = 4;
    std::string updated_at;
    std::string resource_id;

    friend std::strong_ordering operator<=>(const TransferCandidateKey& a, const TransferCandidateKey& b) {
        if (const auto order = a.rank <=> b.rank; order != 0) return order;
        if (const auto order = b.updated_at <=> a.updated_at; order != 0) return order;
        return a.resource_id <=> b.resource_id;
    }
    bool operator==(const TransferCandidateKey&) const = default;
};

// "YYYY-MM-DDTHH:MM:SSZ" as the number of its digits, which orders as the text does; none
// for any other text.
std::optional<std::uint64_t> packed_receiver_time(std::string_view text);
std::string receiver_time_text(std::uint64_t packed);

inline constexpr std::uint8_t VERIFIED_CANDIDATE_RANK = 3;

class CandidateSet {
    // A verified candidate whose time packs.
    struct Verified {
        std::uint64_t time = 0;
        PackedText resource_id;

        friend std::strong_ordering operator<=>(const Verified& a, const Verified& b) {
            if (const auto order = b.time <=> a.time; order != 0) return order;
            return a.resource_id <=> b.resource_id;
        }
        bool operator==(const Verified&) const = default;
    };

public:
    // Walks both parts in key order.
    class const_iterator {
    public:
        using value_type = TransferCandidateKey;
        using difference_type = std::ptrdiff_t;
        using reference = TransferCandidateKey;
        using pointer = void;
        using iterator_category = std::input_iterator_tag;

        const_iterator() = default;
        TransferCandidateKey operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return other_ == other.other_ && verified_ == other.verified_;
        }

    private:
        friend class CandidateSet;
        const_iterator(const CandidateSet* set, std::set<TransferCandidateKey>::const_iterator other,
                       SortedBlocks<Verified>::const_iterator verified)
            : set_(set), other_(other), verified_(verified) {}
        bool other_first() const;

        const CandidateSet* set_ = nullptr;
        std::set<TransferCandidateKey>::const_iterator other_;
        SortedBlocks<Verified>::const_iterator verified_;
    };

    // Whether the key was new / was there.
    bool insert(std::uint8_t rank, std::string_view updated_at, std::string_view resource_id);
    bool insert(const TransferCandidateKey& key) { return insert(key.rank, key.updated_at, key.resource_id); }
    bool erase(std::uint8_t rank, std::string_view updated_at, std::string_view resource_id);
    bool erase(const TransferCandidateKey& key) { return erase(key.rank, key.updated_at, key.resource_id); }

    const_iterator begin() const { return {this, others_.begin(), verified_.begin()}; }
    const_iterator end() const { return {this, others_.end(), verified_.end()}; }
    std::size_t size() const { return others_.size() + verified_.size(); }
    bool empty() const { return others_.empty() && verified_.empty(); }
    void compact() { verified_.compact(); }

    // A key has one place, so equal sets hold equal parts.
    bool operator==(const CandidateSet&) const = default;

private:
    static TransferCandidateKey key_of(const Verified& verified);

    std::set<TransferCandidateKey> others_;
    SortedBlocks<Verified> verified_;
};

}  // namespace kestrova::native_receiver
