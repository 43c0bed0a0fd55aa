#pragma once
// A sorted set kept in blocks of at most a few hundred values side by side: an ordered index of
// a whole library for the bytes of its values, where a tree would add a node of 48 bytes and
// more per value, and an insertion or removal anywhere moves at most one block.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace kestrova::native_receiver {

template <class T, class Less = std::less<>>
class SortedBlocks {
public:
    static constexpr std::size_t BLOCK = 256;

    class const_iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = const T&;
        using pointer = const T*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        const T& operator*() const { return (*blocks_)[block_][index_]; }
        const T* operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++index_ == (*blocks_)[block_].size()) {
                ++block_;
                index_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return block_ == other.block_ && index_ == other.index_;
        }

    private:
        friend class SortedBlocks;
        const_iterator(const std::vector<std::vector<T>>* blocks, std::size_t block, std::size_t index)
            : blocks_(blocks), block_(block), index_(index) {}
        const std::vector<std::vector<T>>* blocks_ = nullptr;
        std::size_t block_ = 0;
        std::size_t index_ = 0;
    };

    const_iterator begin() const { return {&blocks_, 0, 0}; }
    const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Whether the value was new.
    bool insert(T value) {
        if (blocks_.empty()) {
            blocks_.emplace_back().push_back(std::move(value));
            size_ = 1;
            return true;
        }
        const std::size_t b = block_for(value);
        std::vector<T>& block = blocks_[b];
        const auto place = std::lower_bound(block.begin(), block.end(), value, Less{});
        if (place != block.end() && !Less{}(value, *place)) return false;
        const auto at = static_cast<std::size_t>(place - block.begin());
        ++size_;
        if (block.size() < BLOCK) {
            if (block.size() == block.capacity()) block.reserve(std::min(BLOCK, block.size() * 2));
            block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
            return true;
        }
        // A full block: a value before or after all of it starts a block of its own (values
        // arriving in order then fill blocks to the brim); otherwise the block splits in two.
        if (at == 0 || at == BLOCK) {
            std::vector<T> single;
            single.push_back(std::move(value));
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at == 0 ? b : b + 1), std::move(single));
            return true;
        }
        std::vector<T> second;
        second.reserve(BLOCK / 2 + 1);
        std::move(block.begin() + BLOCK / 2, block.end(), std::back_inserter(second));
        block.resize(BLOCK / 2);
        if (at <= BLOCK / 2) {
            block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
        } else {
            second.insert(second.begin() + static_cast<std::ptrdiff_t>(at - BLOCK / 2), std::move(value));
        }
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(second));
        return true;
    }

    // Whether the value was there.
    template <class Q>
    bool erase(const Q& value) {
        if (blocks_.empty()) return false;
        const std::size_t b = block_for(value);
        std::vector<T>& block = blocks_[b];
        const auto found = std::lower_bound(block.begin(), block.end(), value, Less{});
        if (found == block.end() || Less{}(value, *found)) return false;
        block.erase(found);
        --size_;
        if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
        return true;
    }

    template <class Q>
    bool contains(const Q& value) const {
        if (blocks_.empty()) return false;
        const std::vector<T>& block = blocks_[block_for(value)];
        const auto found = std::lower_bound(block.begin(), block.end(), value, Less{});
        return found != block.end() && !Less{}(value, *found);
    }

    // Refills the blocks to the brim, without spare room: after a rebuild inserted in any order.
    void compact() {
        std::vector<std::vector<T>> packed;
        packed.reserve((size_ + BLOCK - 1) / BLOCK);
        for (std::vector<T>& block : blocks_) {
            for (T& value : block) {
                if (packed.empty() || packed.back().size() == BLOCK) {
                    packed.emplace_back().reserve(std::min(BLOCK, size_ - (packed.size() * BLOCK)));
                }
                packed.back().push_back(std::move(value));
            }
        }
        blocks_ = std::move(packed);
    }

    // The same values, however they are split into blocks.
    friend bool operator==(const SortedBlocks& a, const SortedBlocks& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // The first block whose last value is not before `value`, else the last block.
    template <class Q>
    std::size_t block_for(const Q& value) const {
        const auto found = std::partition_point(blocks_.begin(), blocks_.end(), [&](const std::vector<T>& block) {
            return Less{}(block.back(), value);
        });
        return found == blocks_.end() ? blocks_.size() - 1 : static_cast<std::size_t>(found - blocks_.begin());
    }

    std::vector<std::vector<T>> blocks_;  // none empty; every value of a block before the next's
    std::size_t size_ = 0;
};

}  // namespace kestrova::native_receiver
