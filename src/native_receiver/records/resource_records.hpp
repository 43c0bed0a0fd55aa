#pragma once
// The resources a receiver holds in memory, by the store row's resource id (NativeResourceRecords).
//
// Nearly every resource of a real library is verified and never changes again: those are kept
// packed (packed_resource.hpp), a few hundred bytes each, and indexed by the key inside them.
// The few still moving (pending, uploading, verifying, committing, failed) are kept as full
// records, which the chunk and manifest routes change in place.
//
// A record is handed out as a NativeResource: a copy from `find`, a reference valid for one call
// of the visitor in `for_each`, a pointer from `find_mutable`. Changes go through `insert…`,
// `erase`, `update`, `update_each` and `find_mutable`, so the container decides how each record
// is kept; a record changed through `find_mutable` that is verified is packed again at the next
// call that is not const.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native_receiver/records/packed_resource.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

class NativeResourceRecords {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

public:
    NativeResourceRecords() = default;
    NativeResourceRecords(const NativeResourceRecords& other);
    NativeResourceRecords& operator=(const NativeResourceRecords& other);
    NativeResourceRecords(NativeResourceRecords&&) noexcept = default;
    NativeResourceRecords& operator=(NativeResourceRecords&&) noexcept = default;
    ~NativeResourceRecords() = default;

    // Takes the records of a map, entry by entry, so a large map is never held twice.
    static NativeResourceRecords from_map(std::unordered_map<std::string, NativeResource> map);
    // Every record as a map of full records, for the rare whole-document writes.
    std::unordered_map<std::string, NativeResource> to_map() const;

    std::size_t size() const noexcept { return full_.size() + packed_.count; }
    bool empty() const noexcept { return size() == 0; }
    bool contains(std::string_view id) const;
    // A copy of the record held under the id, or none.
    std::optional<NativeResource> find(std::string_view id) const;
    // The record itself, held in full for a change in place, or nullptr. The pointer is valid
    // until the next call that is not const.
    NativeResource* find_mutable(std::string_view id);

    // Adds the record under its resource id unless that id is held already; whether it did.
    bool insert(NativeResource resource);
    // By reference, so that `insert_or_assign(r.resource_id, std::move(r))` reads the id first.
    void insert_or_assign(std::string_view id, NativeResource&& resource);
    void insert_or_assign(std::string_view id, const NativeResource& resource);
    void insert_or_assign(NativeResource resource);
    bool erase(std::string_view id);
    std::optional<NativeResource> extract(std::string_view id);
    void clear() noexcept;
    void reserve(std::size_t count);

    // Changes the record held under the id in place: `change(NativeResource&)`. Whether the id
    // was held.
    template <class Change>
    bool update(std::string_view id, Change&& change) {
        NativeResource* held = find_mutable(id);
        if (held == nullptr) return false;
        std::forward<Change>(change)(*held);
        settle();
        return true;
    }

    // Calls `visit(std::string_view id, const NativeResource&)` for every record, in no
    // particular order; a visitor that returns bool stops the walk by returning false. The
    // reference is valid for that call only. Safe to run from several threads at once.
    template <class Visit>
    void for_each(Visit&& visit) const {
        walk([&visit](std::string_view id, const NativeResource& resource) { return keep_going(visit, id, resource); });
    }

    // Calls `change(std::string_view id, NativeResource&)` for every record; the change returns
    // whether it changed the record. The records may not be read or changed otherwise meanwhile.
    template <class Change>
    void update_each(Change&& change) {
        change_each(nullptr, [&change](std::string_view id, NativeResource& resource) -> bool { return change(id, resource); });
    }
    // The same, a verified record's fields unpacked only when `wanted(status, temp_path)` says
    // its state and staging path call for a look (any other record is always looked at).
    // `wanted` may be asked from several threads at once and must depend on its arguments alone.
    template <class Wanted, class Change>
    void update_each_where(Wanted&& wanted, Change&& change) {
        change_each([&wanted](std::string_view status, std::string_view temp_path) -> bool { return wanted(status, temp_path); },
                    [&change](std::string_view id, NativeResource& resource) -> bool { return change(id, resource); });
    }

    // The same two walks over the records that are not verified only: the few still moving,
    // without unpacking the many that are done.
    template <class Visit>
    void for_each_unverified(Visit&& visit) const {
        for (const auto& [id, resource] : full_) {
            if (resource.status != resource_status::verified && !keep_going(visit, id, resource)) return;
        }
    }
    template <class Change>
    void update_each_unverified(Change&& change) {
        settle();
        for (auto& [id, resource] : full_) {
            if (resource.status == resource_status::verified) continue;
            if (change(std::string_view(id), resource) && resource.status == resource_status::verified) {
                lent_.push_back(id);
            }
        }
        settle();
    }

    // The same walk over the records of one upload, unpacking no other (a visitor returning
    // false stops it too).
    template <class Visit>
    void for_each_of_upload(std::string_view upload_id, Visit&& visit) const {
        walk_upload(upload_id,
                    [&visit](std::string_view id, const NativeResource& resource) { return keep_going(visit, id, resource); });
    }

    // The same walk over one of `shares` parts of the records, for walks run side by side: the
    // parts are disjoint and together hold every record, and walking parts 0, 1, … in turn
    // visits the records in the order of `for_each`.
    template <class Visit>
    void for_each_in_share(std::size_t share, std::size_t shares, Visit&& visit) const {
        walk_share(share, shares,
                   [&visit](std::string_view id, const NativeResource& resource) { return keep_going(visit, id, resource); });
    }

    // The same walk over the records whose upload id `wanted(std::string_view)` takes, in the
    // order of `for_each`. It is asked once per upload id of the packed records, and a packed
    // record it does not take is not unpacked.
    template <class Wanted, class Visit>
    void for_each_of_uploads(Wanted&& wanted, Visit&& visit) const {
        walk_uploads([&wanted](std::string_view upload_id) -> bool { return wanted(upload_id); },
                     [&visit](std::string_view id, const NativeResource& resource) { return keep_going(visit, id, resource); });
    }

    // Loading on several threads: each thread prepares the records it read with a Preparer of
    // its own (packing the verified ones), and the owning thread keeps them in turn, a later
    // one replacing an earlier one of the same id.
    struct Prepared {
        std::string id;
        PackedResource packed;                // a verified record
        std::optional<NativeResource> whole;  // any other
    };
    class Preparer {
    public:
        Preparer(NativeResourceRecords& records, std::mutex& pool_lock);
        Preparer(const Preparer&) = delete;  // its numbering refers to it
        Preparer& operator=(const Preparer&) = delete;
        Prepared prepare(std::string id, NativeResource&& resource);

    private:
        // The numbers of the pooled texts this thread met, so the pool's lock is taken only
        // for a text it has not: most pooled texts are shared by many records.
        std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> known_;
        TextNumbering number_;
    };
    void keep_prepared(Prepared&& prepared);

    // The same records under the same ids, however each is kept.
    bool operator==(const NativeResourceRecords& other) const;

private:
    // A visitor that returns nothing never stops a walk.
    template <class Visit>
    static bool keep_going(Visit& visit, std::string_view id, const NativeResource& resource) {
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, std::string_view, const NativeResource&>, bool>) {
            return visit(id, resource);
        } else {
            visit(id, resource);
            return true;
        }
    }

    // The packed records by the key inside them: open addressing with linear probing, an empty
    // slot holding nullptr.
    struct PackedTable {
        std::vector<PackedResource> slots;
        std::size_t count = 0;

        PackedTable() = default;
        PackedTable(const PackedTable& other);
        PackedTable& operator=(const PackedTable& other);
        PackedTable(PackedTable&&) noexcept = default;
        PackedTable& operator=(PackedTable&&) noexcept = default;

        // The slot of the key, or none.
        std::optional<std::size_t> find(std::string_view key) const;
        // Puts the packed record in, replacing one of the same key.
        void put(PackedResource packed);
        void erase_at(std::size_t slot);
        void reserve(std::size_t records);
    };

    void walk(const std::function<bool(std::string_view, const NativeResource&)>& visit) const;
    void walk_upload(std::string_view upload_id,
                     const std::function<bool(std::string_view, const NativeResource&)>& visit) const;
    void walk_share(std::size_t share, std::size_t shares,
                    const std::function<bool(std::string_view, const NativeResource&)>& visit) const;
    void walk_uploads(const std::function<bool(std::string_view)>& wanted,
                      const std::function<bool(std::string_view, const NativeResource&)>& visit) const;
    // The slots of the packed records to look at, in slot order.
    std::vector<std::size_t> wanted_slots(const std::function<bool(std::string_view, std::string_view)>& wanted) const;
    void change_each(const std::function<bool(std::string_view, std::string_view)>& wanted,
                     const std::function<bool(std::string_view, NativeResource&)>& change);
    // Packs again the verified records that were lent out in full for a change in place.
    void settle();
    // Keeps the record under the id, packed when it is verified; the id must not be held.
    void keep(std::string_view id, NativeResource&& resource);

    std::unordered_map<std::string, NativeResource, Hash, std::equal_to<>> full_;
    PackedTable packed_;
    TextPool pool_;
    std::vector<std::string> lent_;  // ids find_mutable handed out since the last settle
};

}  // namespace kestrova::native_receiver
