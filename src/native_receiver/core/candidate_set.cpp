/*
 * Keeps candidates in two sorted parts and walks them as one sequence. Insert and erase pick the
 * part by the same test, verified rank with a time that packs, so a key has one possible home. The
 * iterator merges the parts by comparing their front entries.
 */
#include "native_receiver/core/candidate_set.hpp"

#include <array>

namespace kestrova::native_receiver {
namespace {

// Where the digits of "YYYY-MM-DDTHH:MM:SSZ" stand, and what stands between them.
constexpr std::string_view TIME_PATTERN = "dddd-dd-ddTdd:dd:ddZ";

}  // namespace

std::optional<std::uint64_t> packed_receiver_time(std::string_view text) {
    if (text.size() != TIME_PATTERN.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (TIME_PATTERN[i] != 'd') {
            if (text[i] != TIME_PATTERN[i]) return std::nullopt;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // "2024-05-06T07:08:09Z" becomes 20240506070809. Digits aren't checked as a date: month 99
        // packs too, and receiver_time_text restores the same text.
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return value;
}

std::string receiver_time_text(std::uint64_t packed) {
    std::string out(TIME_PATTERN);
    // Fills from the last digit backwards, so leading zeros come out by themselves; the test
    // before the decrement keeps the unsigned index from wrapping.
    for (std::size_t i = out.size(); i-- > 0;) {
        if (TIME_PATTERN[i] != 'd') continue;
        out[i] = static_cast<char>('0' + packed % 10);
        packed /= 10;
    }
    return out;
}

bool CandidateSet::insert(std::uint8_t rank, std::string_view updated_at, std::string_view resource_id) {
    if (rank == VERIFIED_CANDIDATE_RANK) {
        if (const auto time = packed_receiver_time(updated_at)) {
            return verified_.insert(Verified{*time, PackedText(resource_id)});
        }
    }
    // Also takes verified keys whose time doesn't pack, with their text kept as given.
    return others_.insert(TransferCandidateKey{rank, std::string(updated_at), std::string(resource_id)}).second;
}

bool CandidateSet::erase(std::uint8_t rank, std::string_view updated_at, std::string_view resource_id) {
    if (rank == VERIFIED_CANDIDATE_RANK) {
        if (const auto time = packed_receiver_time(updated_at)) {
            return verified_.erase(Verified{*time, PackedText(resource_id)});
        }
    }
    return others_.erase(TransferCandidateKey{rank, std::string(updated_at), std::string(resource_id)}) != 0;
}

TransferCandidateKey CandidateSet::key_of(const Verified& verified) {
    return TransferCandidateKey{VERIFIED_CANDIDATE_RANK, receiver_time_text(verified.time), verified.resource_id.text()};
}

bool CandidateSet::const_iterator::other_first() const {
    // With both parts at their end this is true as well, so neither reading nor advancing is
    // allowed at end().
    if (verified_ == set_->verified_.end()) return true;
    if (other_ == set_->others_.end()) return false;
    // Ranks 0 to 2 go before the verified part and 4 after it, so a full key is built only when
    // ranks tie.
    if (other_->rank != VERIFIED_CANDIDATE_RANK) return other_->rank < VERIFIED_CANDIDATE_RANK;
    return *other_ < key_of(*verified_);
}

TransferCandidateKey CandidateSet::const_iterator::operator*() const {
    return other_first() ? *other_ : key_of(*verified_);
}

CandidateSet::const_iterator& CandidateSet::const_iterator::operator++() {
    // Must advance the part that operator* just read, or an entry would be skipped or repeated.
    if (other_first()) {
        ++other_;
    } else {
        ++verified_;
    }
    return *this;
}

}  // namespace kestrova::native_receiver
