#pragma once
// The resources a receiver holds in memory, by the store row's resource id (NativeResourceRecords).
//
// A record is handed out as a NativeResource: a copy from `find`, a reference valid for one call
// of the visitor in `for_each`. Changes go through `insert…`, `erase`, `update` and
// `update_each`, so the container decides how each record is kept.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

class NativeResourceRecords {
public:
    NativeResourceRecords() = default;
    // Takes the records of a map, entry by entry, so a large map is never held twice.
    static NativeResourceRecords from_map(std::unordered_map<std::string, NativeResource> map);
    // Every record as a map of full records, for the rare whole-document writes.
    std::unordered_map<std::string, NativeResource> to_map() const;

    std::size_t size() const noexcept { return full_.size(); }
    bool empty() const noexcept { return size() == 0; }
    bool contains(std::string_view id) const { return full_.contains(id); }
    // A copy of the record held under the id, or none.
    std::optional<NativeResource> find(std::string_view id) const;
    // The record itself, for a change in place, or nullptr. The pointer is valid until the next
    // call that is not const.
    NativeResource* find_mutable(std::string_view id);

    // Adds the record under its resource id unless that id is held already; whether it did.
    bool insert(NativeResource resource);
    // By reference, so that `insert_or_assign(r.resource_id, std::move(r))` reads the id first.
    void insert_or_assign(std::string_view id, NativeResource&& resource);
    void insert_or_assign(std::string_view id, const NativeResource& resource);
    void insert_or_assign(NativeResource resource);
    bool erase(std::string_view id);
    std::optional<NativeResource> extract(std::string_view id);
    void clear() noexcept { full_.clear(); }
    void reserve(std::size_t count) { full_.reserve(count); }

    // Changes the record held under the id in place: `change(NativeResource&)`. Whether the id
    // was held.
    template <class Change>
    bool update(std::string_view id, Change&& change) {
        const auto found = full_.find(id);
        if (found == full_.end()) return false;
        std::forward<Change>(change)(found->second);
        return true;
    }

    // Calls `visit(std::string_view id, const NativeResource&)` for every record, in no
    // particular order; a visitor that returns bool stops the walk by returning false. The
    // reference is valid for that call only. Safe to run from several threads at once.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [id, resource] : full_) {
            if (!keep_going(visit, id, resource)) return;
        }
    }

    // Calls `change(std::string_view id, NativeResource&)` for every record; the change returns
    // whether it changed the record. No record may be added or removed meanwhile.
    template <class Change>
    void update_each(Change&& change) {
        for (auto& [id, resource] : full_) (void)change(std::string_view(id), resource);
    }

    bool operator==(const NativeResourceRecords& other) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    template <class Visit>
    static bool keep_going(Visit& visit, std::string_view id, const NativeResource& resource) {
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, std::string_view, const NativeResource&>, bool>) {
            return visit(id, resource);
        } else {
            visit(id, resource);
            return true;
        }
    }

    std::unordered_map<std::string, NativeResource, Hash, std::equal_to<>> full_;
};

}  // namespace kestrova::native_receiver
