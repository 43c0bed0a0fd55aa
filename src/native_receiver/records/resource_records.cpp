/*
 * Keeps resources by id in two forms: records with the status verified are packed into byte blocks
 * in an open-addressing hash table, and the others stay whole in a map. An id is held in one form
 * at a time. Packed records refer to pooled texts by number, so blocks and pool belong together. A
 * record handed out for editing is unpacked into the map and noted as lent; the next call that
 * settles packs it again if it is verified. Reading calls do not settle and see lent records as
 * they stand.
 */
#include "native_receiver/records/resource_records.hpp"

#include <cstring>
#include <mutex>

#include "common/parallel.hpp"

namespace kestrova::native_receiver {
namespace {

// Decides which form a record is kept in. After a status is changed through a lent pointer, the
// record stays in the map until settle asks this again.
bool is_verified(const NativeResource& resource) { return resource.status == resource_status::verified; }

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A block tells its own length through packed_size, so one memcpy duplicates it. An empty slot
// copies as an empty slot.
PackedResource copy_of(const PackedResource& packed) {
    if (!packed) return nullptr;
    const std::size_t size = packed_size(packed.get());
    PackedResource copy(new unsigned char[size]);
    std::memcpy(copy.get(), packed.get(), size);
    return copy;
}

}  // namespace

// --- the packed table ---

NativeResourceRecords::PackedTable::PackedTable(const PackedTable& other) : count(other.count) {
    // Slots are copied by position, gaps included. The slot count and mask stay the same, so
    // probes work without rehashing.
    slots.reserve(other.slots.size());
    for (const PackedResource& packed : other.slots) slots.push_back(copy_of(packed));
}

NativeResourceRecords::PackedTable& NativeResourceRecords::PackedTable::operator=(const PackedTable& other) {
    // The copy is complete before it is moved in, so a failed allocation leaves this table as it
    // was.
    if (this != &other) *this = PackedTable(other);
    return *this;
}

std::optional<std::size_t> NativeResourceRecords::PackedTable::find(std::string_view key) const {
    // A table without records may have no slots at all, and size() - 1 would then wrap.
    if (count == 0) return std::nullopt;
    const std::size_t mask = slots.size() - 1;
    // Linear probing from the key's home slot: with 16 slots, a key at home in 15 goes on to 0,
    // then 1. The loop ends because reserve keeps at least a quarter of the slots empty.
    for (std::size_t at = hash_of(key) & mask;; at = (at + 1) & mask) {
        const PackedResource& packed = slots[at];
        if (!packed) return std::nullopt;
        if (packed_key(packed.get()) == key) return at;
    }
}

// Takes the total number of records, not an addition, and only grows the table. For 12 records, 16
// * 3 equals 12 * 4, so 16 slots are enough; 13 records need 52 and get 32 slots. Sizes are powers
// of two, which lets a mask replace the remainder.
void NativeResourceRecords::PackedTable::reserve(std::size_t records) {
    // At most three slots in four taken, so that probes stay short.
    std::size_t wanted = 16;
    while (wanted * 3 < records * 4) wanted *= 2;
    if (wanted <= slots.size()) return;
    std::vector<PackedResource> old = std::move(slots);
    slots.clear();
    slots.resize(wanted);
    const std::size_t mask = wanted - 1;
    // The new mask changes home slots, so the records are placed afresh. Their keys are already
    // unique and need no comparison.
    for (PackedResource& packed : old) {
        if (!packed) continue;
        std::size_t at = hash_of(packed_key(packed.get())) & mask;
        while (slots[at]) at = (at + 1) & mask;
        slots[at] = std::move(packed);
    }
}

void NativeResourceRecords::PackedTable::put(PackedResource packed) {
    // Must come before the mask and home slot are computed, as growing changes both.
    reserve(count + 1);
    const std::string_view key = packed_key(packed.get());
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash_of(key) & mask;
    for (; slots[at]; at = (at + 1) & mask) {
        if (packed_key(slots[at].get()) == key) {
            slots[at] = std::move(packed);
            return;
        }
    }
    slots[at] = std::move(packed);
    ++count;
}

void NativeResourceRecords::PackedTable::erase_at(std::size_t slot) {
    // Moves later records of the same run back, so no probe meets a gap before its record.
    const std::size_t mask = slots.size() - 1;
    slots[slot].reset();
    --count;
    for (std::size_t next = (slot + 1) & mask; slots[next]; next = (next + 1) & mask) {
        const std::size_t home = hash_of(packed_key(slots[next].get())) & mask;
        // A record may fill the gap unless its home lies after the gap and up to its own slot,
        // going round. With the gap at 5 and a record in 7, home 6 stays, because a probe from 6
        // would miss slot 5; home 5 or 4 moves. The second case covers a run that wraps, such as
        // gap 14 and record 1.
        const bool movable = slot <= next ? (home <= slot || home > next) : (home <= slot && home > next);
        if (!movable) continue;
        slots[slot] = std::move(slots[next]);
        slot = next;
    }
}

// --- the records ---

NativeResourceRecords::NativeResourceRecords(const NativeResourceRecords& other)
    : full_(other.full_), packed_(other.packed_), pool_(other.pool_), lent_(other.lent_) {}

// The copy takes blocks, pool and lent ids together: the numbers in the blocks need their pool,
// and the lent ids let the copy settle its own records.
NativeResourceRecords& NativeResourceRecords::operator=(const NativeResourceRecords& other) {
    if (this != &other) *this = NativeResourceRecords(other);
    return *this;
}

NativeResourceRecords NativeResourceRecords::from_map(std::unordered_map<std::string, NativeResource> map) {
    NativeResourceRecords records;
    records.reserve(map.size());
    // Nodes are taken out one by one, so the source shrinks as the records grow and the two are
    // not held in full side by side.
    while (!map.empty()) {
        auto node = map.extract(map.begin());
        records.keep(node.key(), std::move(node.mapped()));
    }
    return records;
}

// Looks a text up in its own known_ first and takes the pool lock only for a new one. The lambda
// holds this object's address and references to the records and the lock, so the Preparer must not
// be relocated and both must outlive it. Its cached numbers fit the current pool, which clear()
// replaces.
NativeResourceRecords::Preparer::Preparer(NativeResourceRecords& records, std::mutex& pool_lock)
    : number_([this, &records, &pool_lock](std::string_view text) {
          if (const auto found = known_.find(text); found != known_.end()) return found->second;
          std::uint32_t value = 0;
          {
              std::lock_guard lock(pool_lock);
              value = records.pool_.intern(text);
          }
          known_.emplace(std::string(text), value);
          return value;
      }) {}

// Does the packing ahead of keep_prepared and touches the records only through the pool. One of
// packed and whole is filled, depending on the status.
NativeResourceRecords::Prepared NativeResourceRecords::Preparer::prepare(std::string id, NativeResource&& resource) {
    Prepared prepared{std::move(id), nullptr, std::nullopt};
    if (is_verified(resource)) {
        prepared.packed = pack_resource(prepared.id, resource, number_);
    } else {
        prepared.whole = std::move(resource);
    }
    return prepared;
}

void NativeResourceRecords::keep_prepared(Prepared&& prepared) {
    settle();
    if (prepared.packed) {
        // put replaces a packed record of the same id but knows nothing of the map, so a whole one
        // has to be removed here.
        if (const auto found = full_.find(prepared.id); found != full_.end()) full_.erase(found);
        packed_.put(std::move(prepared.packed));
    } else if (prepared.whole) {
        insert_or_assign(prepared.id, std::move(*prepared.whole));
    }
}

std::unordered_map<std::string, NativeResource> NativeResourceRecords::to_map() const {
    std::unordered_map<std::string, NativeResource> map;
    map.reserve(size());
    // The record passed in may be a reused scratch, so the map takes a copy.
    for_each([&](std::string_view id, const NativeResource& resource) { map.emplace(std::string(id), resource); });
    return map;
}

bool NativeResourceRecords::contains(std::string_view id) const {
    return full_.contains(id) || packed_.find(id).has_value();
}

// Returns a copy in either case, so editing it does not change the stored record.
std::optional<NativeResource> NativeResourceRecords::find(std::string_view id) const {
    if (const auto found = full_.find(id); found != full_.end()) return found->second;
    const auto slot = packed_.find(id);
    if (!slot) return std::nullopt;
    NativeResource resource;
    unpack_resource(packed_.slots[*slot].get(), pool_, resource);
    return resource;
}

// Lends a record for editing in place, unpacking it into the map first if needed. The pointer
// holds until the next call that settles, which may pack the record and free the whole one. An
// unknown id gives nullptr.
NativeResource* NativeResourceRecords::find_mutable(std::string_view id_view) {
    const std::string id(id_view);  // the view may be of a lent record, which settling moves
    settle();
    auto found = full_.find(id);
    if (found == full_.end()) {
        const auto slot = packed_.find(id);
        if (!slot) return nullptr;
        NativeResource resource;
        unpack_resource(packed_.slots[*slot].get(), pool_, resource);
        packed_.erase_at(*slot);
        found = full_.emplace(std::string(id), std::move(resource)).first;
    }
    lent_.push_back(found->first);
    return &found->second;
}

// Stores by status without looking in the other form. Callers first make sure the id is not there,
// or it would exist twice.
void NativeResourceRecords::keep(std::string_view id, NativeResource&& resource) {
    if (is_verified(resource)) {
        packed_.put(pack_resource(id, resource, pool_));
    } else {
        full_.insert_or_assign(std::string(id), std::move(resource));
    }
}

bool NativeResourceRecords::insert(NativeResource resource) {
    settle();
    if (contains(resource.resource_id)) return false;
    // Copied because keep moves the resource, and a view of its own resource_id would not survive
    // that.
    const std::string id = resource.resource_id;
    keep(id, std::move(resource));
    return true;
}

// Replaces the record under this id in whichever form it is, and removes it from the old form when
// the new status calls for the other one.
void NativeResourceRecords::insert_or_assign(std::string_view id, NativeResource&& resource) {
    const std::string key(id);  // `id` may be a view into a record about to be replaced
    settle();
    if (const auto found = full_.find(key); found != full_.end()) {
        if (!is_verified(resource)) {
            found->second = std::move(resource);
            return;
        }
        full_.erase(found);
    } else if (!is_verified(resource)) {
        if (const auto slot = packed_.find(key)) packed_.erase_at(*slot);
    }
    keep(key, std::move(resource));
}

void NativeResourceRecords::insert_or_assign(std::string_view id, const NativeResource& resource) {
    // The copy is made before anything settles, so the argument may itself be a lent record.
    insert_or_assign(id, NativeResource(resource));
}

void NativeResourceRecords::insert_or_assign(NativeResource resource) {
    const std::string id = resource.resource_id;
    insert_or_assign(id, std::move(resource));
}

bool NativeResourceRecords::erase(std::string_view id_view) {
    const std::string id(id_view);  // the view may be of a lent record, which settling moves
    settle();
    if (const auto found = full_.find(id); found != full_.end()) {
        full_.erase(found);
        return true;
    }
    const auto slot = packed_.find(id);
    if (!slot) return false;
    packed_.erase_at(*slot);
    return true;
}

std::optional<NativeResource> NativeResourceRecords::extract(std::string_view id_view) {
    const std::string id(id_view);
    auto found = find(id);
    if (found) erase(id);
    return found;
}

// Drops lent records without settling them. Pointers from find_mutable end here.
void NativeResourceRecords::clear() noexcept {
    full_.clear();
    packed_ = PackedTable();
    pool_ = TextPool();
    lent_.clear();
}

void NativeResourceRecords::reserve(std::size_t count) { packed_.reserve(count); }

// Ends all loans. A lent id may be gone or still not verified, and is then skipped; a verified
// record leaves the map before its packed form goes in.
void NativeResourceRecords::settle() {
    if (lent_.empty()) return;
    for (const std::string& id : lent_) {
        const auto found = full_.find(id);
        if (found == full_.end() || !is_verified(found->second)) continue;
        auto node = full_.extract(found);
        packed_.put(pack_resource(node.key(), node.mapped(), pool_));
    }
    lent_.clear();
}

// Visits whole records first, then packed ones in slot order, until visit returns false. A packed
// record is seen through the scratch, so its reference is good only during that call, and visit
// must not change these records.
void NativeResourceRecords::walk(const std::function<bool(std::string_view, const NativeResource&)>& visit) const {
    for (const auto& [id, resource] : full_) {
        if (!visit(id, resource)) return;
    }
    NativeResource scratch;  // refilled for each record, reusing its storage
    for (const PackedResource& packed : packed_.slots) {
        if (!packed) continue;
        unpack_resource(packed.get(), pool_, scratch);
        if (!visit(packed_key(packed.get()), scratch)) return;
    }
}

void NativeResourceRecords::walk_upload(
    std::string_view upload_id, const std::function<bool(std::string_view, const NativeResource&)>& visit) const {
    for (const auto& [id, resource] : full_) {
        if (resource.upload_id == upload_id && !visit(id, resource)) return;
    }
    // Comparing pool numbers spares unpacking the records of other uploads.
    const auto number = pool_.number_of(upload_id);
    if (!number) return;  // no packed record names it
    NativeResource scratch;
    for (const PackedResource& packed : packed_.slots) {
        if (!packed || packed_upload_number(packed.get()) != *number) continue;
        unpack_resource(packed.get(), pool_, scratch);
        if (!visit(packed_key(packed.get()), scratch)) return;
    }
}

void NativeResourceRecords::walk_share(std::size_t share, std::size_t shares,
                                       const std::function<bool(std::string_view, const NativeResource&)>& visit) const {
    // Also covers shares of 0, which would otherwise divide by zero below.
    if (share >= shares) return;
    if (share == 0) {
        for (const auto& [id, resource] : full_) {
            if (!visit(id, resource)) return;
        }
    }
    const std::size_t slots = packed_.slots.size();
    NativeResource scratch;
    // Neighbouring shares meet without gap or overlap: 32 slots in 3 shares give 0 to 9, 10 to 20
    // and 21 to 31. Share 0 takes the whole records on top.
    for (std::size_t at = slots * share / shares, end = slots * (share + 1) / shares; at < end; ++at) {
        const PackedResource& packed = packed_.slots[at];
        if (!packed) continue;
        unpack_resource(packed.get(), pool_, scratch);
        if (!visit(packed_key(packed.get()), scratch)) return;
    }
}

void NativeResourceRecords::walk_uploads(const std::function<bool(std::string_view)>& wanted,
                                         const std::function<bool(std::string_view, const NativeResource&)>& visit) const {
    for (const auto& [id, resource] : full_) {
        if (wanted(resource.upload_id) && !visit(id, resource)) return;
    }
    enum : unsigned char { unasked, taken, left };
    // Remembers the answer per upload number, so wanted is asked at most once per upload among the
    // packed records, though once per record in the map above.
    std::vector<unsigned char> answers(pool_.size(), unasked);  // by the upload id's number
    NativeResource scratch;
    for (const PackedResource& packed : packed_.slots) {
        if (!packed) continue;
        unsigned char& answer = answers[packed_upload_number(packed.get())];
        if (answer == unasked) answer = wanted(pool_.at(packed_upload_number(packed.get()))) ? taken : left;
        if (answer == left) continue;
        unpack_resource(packed.get(), pool_, scratch);
        if (!visit(packed_key(packed.get()), scratch)) return;
    }
}

std::vector<std::size_t> NativeResourceRecords::wanted_slots(
    const std::function<bool(std::string_view, std::string_view)>& wanted) const {
    // A large table is asked in shares side by side: a change touches the slots it is given
    // alone, so no answer depends on the changes before it.
    const std::size_t slots = packed_.slots.size();
    const std::size_t shares = wanted ? side_by_side_shares(packed_.count) : 1;
    std::vector<std::vector<std::size_t>> found(shares);
    std::vector<std::function<void()>> pieces;
    for (std::size_t s = 0; s < shares; ++s) {
        // s is captured by value because the loop moves on before the piece runs. A piece appends
        // only to its own list, so the lists need no lock; wanted itself must bear being called
        // side by side.
        pieces.emplace_back([&, s] {
            std::string temp_path;
            for (std::size_t at = slots * s / shares, end = slots * (s + 1) / shares; at < end; ++at) {
                const PackedResource& packed = packed_.slots[at];
                if (!packed) continue;
                if (wanted) {
                    const std::string_view status = unpack_status_and_staging_path(packed.get(), pool_, temp_path);
                    if (!wanted(status, temp_path)) continue;
                }
                found[s].push_back(at);
            }
        });
    }
    run_side_by_side(pieces, shares > 1);
    // Joined in share order, so the slots come out ascending as in a single pass.
    for (std::size_t s = 1; s < shares; ++s) found[0].insert(found[0].end(), found[s].begin(), found[s].end());
    return std::move(found[0]);
}

// wanted filters packed records only, by status and staging path; change is called for all records
// in the map. An empty wanted selects all packed records. An edit to a packed record is made on a
// scratch and is lost unless change returns true.
void NativeResourceRecords::change_each(const std::function<bool(std::string_view, std::string_view)>& wanted,
                                        const std::function<bool(std::string_view, NativeResource&)>& change) {
    settle();
    for (auto& [id, resource] : full_) {
        // Packing now would take the record out of the map being walked, so it is queued for the
        // settle at the end. That also keeps it from being offered to change a second time below.
        if (change(id, resource) && is_verified(resource)) lent_.push_back(id);
    }
    // Packed records that changed are packed again in their slot, or, no longer verified, kept
    // in full once the walk is over.
    std::vector<std::pair<std::string, NativeResource>> moving;
    const std::vector<std::size_t> looked_at = wanted_slots(wanted);
    NativeResource scratch;
    for (const std::size_t slot : looked_at) {
        PackedResource& packed = packed_.slots[slot];
        unpack_resource(packed.get(), pool_, scratch);
        const std::string_view key = packed_key(packed.get());
        if (!change(key, scratch)) continue;
        if (is_verified(scratch)) {
            // The new block is complete before the old one is freed, which matters because key is
            // a view into the old one.
            packed = pack_resource(key, scratch, pool_);
        } else {
            moving.emplace_back(std::string(key), scratch);
        }
    }
    // Erasing shifts other records between slots, so it waits until the collected slots are used
    // up, and each id is looked up anew.
    for (auto& [id, resource] : moving) {
        packed_.erase_at(*packed_.find(id));
        full_.insert_or_assign(std::move(id), std::move(resource));
    }
    settle();
}

// Compares unpacked values, not blocks, since two pools may number the same text differently. With
// equal sizes and unique ids, finding all of ours in the other is enough.
bool NativeResourceRecords::operator==(const NativeResourceRecords& other) const {
    if (size() != other.size()) return false;
    bool same = true;
    for_each([&](std::string_view id, const NativeResource& resource) {
        const auto theirs = other.find(id);
        same = theirs && *theirs == resource;
        return same;
    });
    return same;
}

}  // namespace kestrova::native_receiver
