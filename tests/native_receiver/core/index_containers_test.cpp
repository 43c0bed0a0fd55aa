// The containers of the status ledger's indexes against the standard ones they stand in for,
// through long random runs of the operations the ledger uses.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/core/candidate_set.hpp"
#include "native_receiver/core/dense_map.hpp"
#include "native_receiver/core/sorted_blocks.hpp"

namespace kestrova::native_receiver {
namespace {

// Few homes for many keys, so that runs are long and removals shift entries back across them.
struct CrowdedHash {
    // The 300 keys used below share seven hash values, about 43 keys to each. They are not
    // negative, so the remainder stays within 0 to 6 before the cast.
    std::size_t operator()(int key) const noexcept { return static_cast<std::size_t>(key % 7); }
};

// Each random operation is applied to both maps, and the fixed seed makes a failing run repeat
// exactly. Return values and sizes are compared on the way, the contents at the end.
TEST(DenseMap, AnswersAsAStandardMapThroughInsertsAndErases) {
    std::mt19937 random(19);
    DenseMap<int, int, CrowdedHash> map;
    std::map<int, int> model;
    for (int step = 0; step < 20'000; ++step) {
        const int key = static_cast<int>(random() % 300);
        switch (random() % 4) {
            case 0:
                // The step number serves as the value, so it differs from step to step. If
                // try_emplace overwrote an existing entry, or insert_or_assign failed to, the
                // value check after the loop would show it.
                EXPECT_EQ(map.try_emplace(key, step).second, model.try_emplace(key, step).second);
                break;
            case 1:
                map.insert_or_assign(key, step);
                model.insert_or_assign(key, step);
                break;
            case 2:
                EXPECT_EQ(map.erase(key), model.erase(key));
                break;
            default:
                // Covers erasing through an iterator, a separate path from erasing by key. The
                // iterator is not used again after the erase.
                if (const auto found = map.find(key); found != map.end()) {
                    map.erase(found);
                    model.erase(key);
                }
        }
        ASSERT_EQ(map.size(), model.size());
    }
    // Looks up absent keys as well as present ones, so an entry that became unreachable when
    // others were shifted is noticed.
    for (int key = 0; key < 300; ++key) {
        const auto found = map.find(key);
        ASSERT_EQ(found != map.end(), model.contains(key)) << key;
        if (found != map.end()) {
            EXPECT_EQ(found->second, model.at(key));
        }
    }
    // Copying into an ordered map takes the walk order out of the comparison, since a hash map
    // promises none.
    std::map<int, int> walked(map.begin(), map.end());
    EXPECT_EQ(walked, model);

    DenseMap<int, int, CrowdedHash> same;
    // Inserting in descending key order gives the second map another history than the first, while
    // the contents are the same.
    for (auto it = model.rbegin(); it != model.rend(); ++it) same.try_emplace(it->first, it->second);
    EXPECT_TRUE(map == same);  // whatever the order
    same[model.begin()->first] += 1;
    EXPECT_FALSE(map == same);
}

TEST(SortedBlocks, HoldsTheValuesOfASetInOrderAcrossBlocks) {
    // Five full blocks and three more values, so inserts, erases and walks have to cross block
    // borders.
    const std::size_t many = SortedBlocks<int>::BLOCK * 5 + 3;
    struct Pattern {
        const char* name;
        std::function<int(std::size_t)> value;
    };
    std::mt19937 random(7);
    const std::vector<Pattern> patterns = {
        {"ascending", [](std::size_t i) { return static_cast<int>(i); }},
        {"descending", [&](std::size_t i) { return static_cast<int>(many - i); }},
        {"random", [&](std::size_t) { return static_cast<int>(random() % (many * 2)); }},
    };
    // The random pattern can repeat a value, in which case insert has to report false as the set
    // does. The other two patterns insert distinct values.
    for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        SortedBlocks<int> blocks;
        std::set<int> model;
        for (std::size_t i = 0; i < many; ++i) {
            const int value = pattern.value(i);
            EXPECT_EQ(blocks.insert(value), model.insert(value).second);
        }
        EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), model.begin(), model.end()));
        // Ascending and descending patterns give back values inserted before. The random one draws
        // fresh numbers here, so its erases hit present and absent values alike, and both results
        // are compared with the set's.
        for (std::size_t i = 0; i < many; i += 3) {
            const int value = pattern.value(i);
            EXPECT_EQ(blocks.erase(value), model.erase(value) == 1);
            EXPECT_FALSE(blocks.contains(value));
        }
        // Compacting a copy keeps the looser original at hand: both must match the model, and each
        // other, however their blocks are filled.
        SortedBlocks<int> compacted = blocks;
        compacted.compact();
        for (const SortedBlocks<int>* each : {&blocks, &compacted}) {
            ASSERT_EQ(each->size(), model.size());
            EXPECT_TRUE(std::equal(each->begin(), each->end(), model.begin(), model.end()));
        }
        EXPECT_TRUE(blocks == compacted);
        // Empties the compacted copy from its smallest value upwards, which shows that it still
        // takes erases and that no empty block is left between begin() and end().
        while (!model.empty()) {
            EXPECT_TRUE(compacted.erase(*model.begin()));
            model.erase(model.begin());
        }
        EXPECT_TRUE(compacted.empty());
        EXPECT_TRUE(compacted.begin() == compacted.end());
    }
}

TEST(CandidateSet, WalksInKeyOrderWhateverFormEachKeyIsKeptIn) {
    std::mt19937 random(23);
    // Phone ids, short ids and long ones; receiver times and others that must order as text.
    const std::vector<std::string> ids = {"8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-photo",
                                          "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-pairedVideo",
                                          "0F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-photo",
                                          "8f3b2c1d-1234-4abc-9def-0123456789ab",
                                          "r-1",
                                          "r-10",
                                          "a resource id long enough for the heap"};
    const std::vector<std::string> times = {"2024-05-01T10:00:09Z", "2024-05-01T10:00:10Z",
                                            "2024-05-01T10:00:09.5Z", "2024-05-01T10:00:09",
                                            "2024-05-01T10:00:10+01:00", "later", ""};
    CandidateSet set;
    std::set<TransferCandidateKey> model;
    for (int step = 0; step < 3'000; ++step) {
        // Four first fields, seven times and 21 ids make 588 possible keys for 3,000 steps, so
        // repeated inserts and erases of present keys both occur often.
        TransferCandidateKey key{static_cast<std::uint8_t>(random() % 4), times[random() % times.size()],
                                 ids[random() % ids.size()] + fmt::format("{}", random() % 3)};
        // Erases are drawn half as often as inserts, so the set stays well filled.
        if (random() % 3 == 0) {
            EXPECT_EQ(set.erase(key), model.erase(key) == 1);
        } else {
            EXPECT_EQ(set.insert(key), model.insert(key).second);
        }
        ASSERT_EQ(set.size(), model.size());
    }
    // std::set orders by the comparison of the full keys, so equal sequences mean that the packed
    // forms sort as the plain keys do.
    const std::vector<TransferCandidateKey> walked(set.begin(), set.end());
    EXPECT_EQ(walked, std::vector<TransferCandidateKey>(model.begin(), model.end()));

    // Another insertion order and a compacted layout must not affect equality.
    CandidateSet reversed;
    for (auto it = model.rbegin(); it != model.rend(); ++it) reversed.insert(*it);
    reversed.compact();
    EXPECT_TRUE(set == reversed);
}

}  // namespace
}  // namespace kestrova::native_receiver
