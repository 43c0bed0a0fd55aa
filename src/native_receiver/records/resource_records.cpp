#include "native_receiver/records/resource_records.hpp"

namespace kestrova::native_receiver {

NativeResourceRecords NativeResourceRecords::from_map(std::unordered_map<std::string, NativeResource> map) {
    NativeResourceRecords records;
    records.reserve(map.size());
    while (!map.empty()) {
        auto node = map.extract(map.begin());
        records.insert_or_assign(node.key(), std::move(node.mapped()));
    }
    return records;
}

std::unordered_map<std::string, NativeResource> NativeResourceRecords::to_map() const {
    std::unordered_map<std::string, NativeResource> map;
    map.reserve(size());
    for_each([&](std::string_view id, const NativeResource& resource) { map.emplace(std::string(id), resource); });
    return map;
}

std::optional<NativeResource> NativeResourceRecords::find(std::string_view id) const {
    const auto found = full_.find(id);
    if (found == full_.end()) return std::nullopt;
    return found->second;
}

NativeResource* NativeResourceRecords::find_mutable(std::string_view id) {
    const auto found = full_.find(id);
    return found == full_.end() ? nullptr : &found->second;
}

bool NativeResourceRecords::insert(NativeResource resource) {
    if (contains(resource.resource_id)) return false;
    const std::string id = resource.resource_id;
    insert_or_assign(id, std::move(resource));
    return true;
}

void NativeResourceRecords::insert_or_assign(std::string_view id, NativeResource&& resource) {
    full_.insert_or_assign(std::string(id), std::move(resource));
}

void NativeResourceRecords::insert_or_assign(std::string_view id, const NativeResource& resource) {
    full_.insert_or_assign(std::string(id), resource);
}

void NativeResourceRecords::insert_or_assign(NativeResource resource) {
    const std::string id = resource.resource_id;
    insert_or_assign(id, std::move(resource));
}

bool NativeResourceRecords::erase(std::string_view id) {
    const auto found = full_.find(id);
    if (found == full_.end()) return false;
    full_.erase(found);
    return true;
}

std::optional<NativeResource> NativeResourceRecords::extract(std::string_view id) {
    const auto found = full_.find(id);
    if (found == full_.end()) return std::nullopt;
    auto node = full_.extract(found);
    return std::move(node.mapped());
}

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
