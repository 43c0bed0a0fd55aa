/*
 * Packs a text into 24 bytes, trying the forms in a fixed order: UUID with ending, in place,
 * shared folder with short name, heap. The first byte records the form, and the readers, the
 * comparison and the destructor branch on it. Endings and folders are held as 16-bit references
 * into one process-wide table, which the constructor fills under a lock and the readers consult
 * without one. Equality and hashing work on the raw bytes except for the heap form, so they depend
 * on unused bytes being 0 and on each shared text having a single reference.
 */
#include "native_receiver/core/packed_text.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kestrova::native_receiver {
namespace {

constexpr std::size_t UUID_LENGTH = 36;
constexpr std::size_t MAX_UUID_ENDING = 32;
// The 24 bytes less the kind and length bytes.
constexpr std::size_t IN_PLACE_CAPACITY = 22;
// The 24 bytes less kind, name length and the 2-byte folder reference.
constexpr std::size_t NAME_CAPACITY = 20;
constexpr std::size_t MAX_FOLDER = 512;

// Texts shared by many packed ones: id endings and folders. Entries are never removed, so a
// text found here once is found forever; once the budget is spent no entry is added again.
class SharedTexts {
public:
    static SharedTexts& instance() {
        static SharedTexts* const texts = new SharedTexts;  // outlives every static that packs
        return *texts;
    }

    std::optional<std::uint16_t> find_or_add(std::string_view text) {
        struct Cached {
            const std::string* text = nullptr;
            std::uint16_t ref = 0;
        };
        // The texts met are mostly a few hundred (id endings, the folders of a library's
        // years and months); their length and last bytes tell them apart well enough to find
        // them here without taking the lock, which threads indexing side by side would share.
        thread_local Cached cache[256];
        std::uint64_t tail = text.size();
        if (!text.empty()) {
            // At most the last 7 bytes, which leaves room for the shift by 8 that puts the length
            // beside them.
            const std::size_t width = std::min<std::size_t>(sizeof tail - 1, text.size());
            std::memcpy(&tail, text.data() + text.size() - width, width);
            tail = tail << 8 ^ text.size();
        }
        // The top 8 bits of the product index the 256 slots. The whole text is compared
        // afterwards, so two texts that meet in one slot only cost each other a trip through the
        // lock.
        Cached& slot = cache[(tail * 0x9e3779b97f4a7c15ULL) >> 56];
        if (slot.text != nullptr && *slot.text == text) return slot.ref;

        const std::lock_guard lock(mutex_);
        if (const auto found = refs_.find(text); found != refs_.end()) {
            // Relaxed is enough here, since entries are stored under the same mutex. The slot may
            // keep the pointer because the strings are never freed.
            slot = {entries_[found->second].load(std::memory_order_relaxed), found->second};
            return found->second;
        }
        // References run from 0 to 65534 and so fit 16 bits. The byte budget is 4,194,304 and
        // counts text lengths only. A refused text stays refused, which keeps it from being packed
        // in two different ways over time.
        if (full_ || count_ == MAX_ENTRIES || bytes_ + text.size() > MAX_BYTES) {
            full_ = true;
            return std::nullopt;
        }
        const auto ref = static_cast<std::uint16_t>(count_++);
        bytes_ += text.size();
        const std::string* owned = new std::string(text);
        entries_[ref].store(owned, std::memory_order_release);
        // The key views the string just allocated, not the caller's text, which may be gone after
        // the call.
        refs_.emplace(std::string_view(*owned), ref);
        slot = {owned, ref};
        return ref;
    }

    // Takes no lock: the acquire load pairs with the release store, so the string is seen fully
    // built. The reference must come from find_or_add, as an unused entry holds null.
    std::string_view at(std::uint16_t ref) const { return *entries_[ref].load(std::memory_order_acquire); }

private:
    static constexpr std::size_t MAX_ENTRIES = 65535;
    static constexpr std::size_t MAX_BYTES = 4u << 20;

    std::mutex mutex_;
    std::unordered_map<std::string_view, std::uint16_t> refs_;
    std::unique_ptr<std::atomic<const std::string*>[]> entries_{new std::atomic<const std::string*>[MAX_ENTRIES]{}};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    bool full_ = false;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Whether the text starts with a UUID whose letters are all of one case; `lower` tells which
// (a UUID of digits only counts as upper case).
bool starts_with_uuid(std::string_view text, bool& lower) {
    if (text.size() < UUID_LENGTH) return false;
    bool has_upper = false;
    bool has_lower = false;
    for (std::size_t i = 0; i < UUID_LENGTH; ++i) {
        const char c = text[i];
        if (is_dash_position(i)) {
            if (c != '-') return false;
            continue;
        }
        if (hex_value(c) < 0) return false;
        has_upper |= c >= 'A' && c <= 'F';
        has_lower |= c >= 'a' && c <= 'f';
    }
    lower = has_lower;
    // Mixed case is refused because the packed form keeps one case for all the digits and could
    // not give the original text back.
    return !(has_upper && has_lower);
}

std::uint16_t load16(const unsigned char* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store16(unsigned char* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }

std::string_view view_of(const unsigned char* at, std::size_t size) {
    return {reinterpret_cast<const char*>(at), size};
}

}  // namespace

PackedText::PackedText(std::string_view text) {
    // Comparison and hashing read all 24 bytes, so whatever a form leaves unused must be 0.
    std::memset(bytes_, 0, sizeof bytes_);
    SharedTexts& shared = SharedTexts::instance();
    bool lower = false;
    // Texts of up to 68 characters qualify. The ending may be empty, and then the empty text takes
    // an entry of its own.
    if (text.size() <= UUID_LENGTH + MAX_UUID_ENDING && starts_with_uuid(text, lower)) {
        // When the table is spent, control falls through; at 36 characters or more the text then
        // ends up foldered or on the heap.
        if (const auto ending = shared.find_or_add(text.substr(UUID_LENGTH))) {
            bytes_[0] = lower ? uuid_lower : uuid_upper;
            store16(bytes_ + 2, *ending);
            std::size_t out = 8;
            for (std::size_t i = 0; i < UUID_LENGTH; ++i) {
                if (is_dash_position(i)) continue;
                const int high = hex_value(text[i]);
                // Takes the second digit of the pair. The groups have 8, 4, 4, 4 and 12 digits,
                // all even, so a pair never straddles a dash: "8F" becomes 8 << 4 | 15, or 143.
                const int low = hex_value(text[++i]);
                bytes_[out++] = static_cast<unsigned char>(high << 4 | low);
            }
            return;
        }
    }
    if (text.size() <= IN_PLACE_CAPACITY) {
        bytes_[0] = in_place;
        bytes_[1] = static_cast<unsigned char>(text.size());
        std::memcpy(bytes_ + 2, text.data(), text.size());
        return;
    }
    if (const auto slash = text.rfind('/'); slash != std::string_view::npos) {
        const std::string_view name = text.substr(slash + 1);
        // The folder keeps its slash, so reading back is plain joining:
        // "2023/06/IMG_0001_edited.jpg" splits into "2023/06/" and a 19-byte name.
        const std::string_view folder = text.substr(0, slash + 1);
        // Tested before the lookup, so a text that cannot take this form spends none of the shared
        // budget.
        if (name.size() <= NAME_CAPACITY && folder.size() <= MAX_FOLDER) {
            if (const auto ref = shared.find_or_add(folder)) {
                bytes_[0] = foldered;
                bytes_[1] = static_cast<unsigned char>(name.size());
                store16(bytes_ + 2, *ref);
                std::memcpy(bytes_ + 4, name.data(), name.size());
                return;
            }
        }
    }
    // Only texts of 23 bytes or more get here, so the copy is never empty. This object owns it
    // until release.
    bytes_[0] = heap;
    const std::size_t size = text.size();
    char* copy = new char[size];
    std::memcpy(copy, text.data(), size);
    std::memcpy(bytes_ + 8, &copy, sizeof copy);
    std::memcpy(bytes_ + 16, &size, sizeof size);
}

PackedText::PackedText(const PackedText& other) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (kind() == heap) {
        // Replaces the pointer just copied, so that each object frees its own array. If the
        // allocation throws, no destructor runs for this object and the other's array stays
        // untouched.
        char* copy = new char[other.heap_size()];
        std::memcpy(copy, other.heap_data(), other.heap_size());
        std::memcpy(bytes_ + 8, &copy, sizeof copy);
    }
}

PackedText::PackedText(PackedText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    // All zeros is the empty text in place, so the source stays usable and its destructor frees
    // nothing.
    std::memset(other.bytes_, 0, sizeof other.bytes_);
}

PackedText& PackedText::operator=(const PackedText& other) {
    // The copy is made before the old content is released, so a failed allocation leaves this text
    // as it was.
    if (this != &other) *this = PackedText(other);
    return *this;
}

PackedText& PackedText::operator=(PackedText&& other) noexcept {
    // Without this test, a self-move would free the text and then copy the zeros left by release.
    if (this != &other) {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memset(other.bytes_, 0, sizeof other.bytes_);
    }
    return *this;
}

PackedText::~PackedText() { release(); }

void PackedText::release() {
    if (kind() == heap) delete[] heap_data();
    // Forgets the freed pointer and leaves a valid empty text.
    std::memset(bytes_, 0, sizeof bytes_);
}

const char* PackedText::heap_data() const {
    const char* data;
    std::memcpy(&data, bytes_ + 8, sizeof data);
    return data;
}

std::size_t PackedText::heap_size() const {
    std::size_t size;
    std::memcpy(&size, bytes_ + 16, sizeof size);
    return size;
}

std::size_t PackedText::size() const {
    switch (kind()) {
        case uuid_upper:
        case uuid_lower:
            // With the ending "/L0/001-photo" this is 36 + 13 = 49.
            return UUID_LENGTH + SharedTexts::instance().at(load16(bytes_ + 2)).size();
        case foldered:
            return SharedTexts::instance().at(load16(bytes_ + 2)).size() + bytes_[1];
        case heap:
            return heap_size();
        case in_place:
            break;
    }
    return bytes_[1];
}

void PackedText::append_to(std::string& out) const {
    switch (kind()) {
        case uuid_upper:
        case uuid_lower: {
            const char* digits = kind() == uuid_lower ? "0123456789abcdef" : "0123456789ABCDEF";
            const unsigned char* uuid = bytes_ + 8;
            for (std::size_t i = 0; i < 16; ++i) {
                // Dashes go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
                if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
                out.push_back(digits[uuid[i] >> 4]);
                out.push_back(digits[uuid[i] & 0xf]);
            }
            out.append(SharedTexts::instance().at(load16(bytes_ + 2)));
            return;
        }
        case foldered:
            out.append(SharedTexts::instance().at(load16(bytes_ + 2)));
            out.append(view_of(bytes_ + 4, bytes_[1]));
            return;
        case heap:
            out.append(heap_data(), heap_size());
            return;
        case in_place:
            out.append(view_of(bytes_ + 2, bytes_[1]));
            return;
    }
}

std::string PackedText::text() const {
    std::string out;
    out.reserve(size());
    append_to(out);
    return out;
}

// Forms that can be ordered on their packed parts are compared without building strings; different
// forms, and paths in different folders, are unpacked and compared in full.
std::strong_ordering operator<=>(const PackedText& a, const PackedText& b) {
    if (a.kind() == b.kind()) {
        switch (a.kind()) {
            case PackedText::uuid_upper:
            case PackedText::uuid_lower: {
                // One letter case: the bytes order as the hex digits do.
                if (const int order = std::memcmp(a.bytes_ + 8, b.bytes_ + 8, 16); order != 0) return order <=> 0;
                const std::uint16_t a_ending = load16(a.bytes_ + 2);
                const std::uint16_t b_ending = load16(b.bytes_ + 2);
                if (a_ending == b_ending) return std::strong_ordering::equal;
                const SharedTexts& shared = SharedTexts::instance();
                // References follow the order in which texts were first met, so the endings
                // themselves must be compared.
                return shared.at(a_ending) <=> shared.at(b_ending);
            }
            case PackedText::in_place:
                return view_of(a.bytes_ + 2, a.bytes_[1]) <=> view_of(b.bytes_ + 2, b.bytes_[1]);
            case PackedText::heap:
                return std::string_view(a.heap_data(), a.heap_size()) <=>
                       std::string_view(b.heap_data(), b.heap_size());
            case PackedText::foldered:
                if (load16(a.bytes_ + 2) == load16(b.bytes_ + 2)) {
                    return view_of(a.bytes_ + 4, a.bytes_[1]) <=> view_of(b.bytes_ + 4, b.bytes_[1]);
                }
                // Different folders cannot be ordered by folder first: "a/" sorts before "a/b/",
                // yet a name starting with z in "a/" sorts after everything in "a/b/".
                break;
        }
    }
    return a.text() <=> b.text();
}

bool operator==(const PackedText& a, const PackedText& b) {
    // Every text has exactly one packing, so texts of different forms differ.
    if (a.kind() != b.kind()) return false;
    if (a.kind() == PackedText::heap) {
        return std::string_view(a.heap_data(), a.heap_size()) == std::string_view(b.heap_data(), b.heap_size());
    }
    // Equal references mean equal shared texts, so the table need not be read.
    return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
}

std::size_t PackedText::hash() const noexcept {
    // Heap copies are hashed by content, since equal texts sit at different addresses. The other
    // forms hash their references too, which depend on the order of packing, so a hash has no
    // meaning outside the running process.
    if (kind() == heap) return std::hash<std::string_view>{}(std::string_view(heap_data(), heap_size()));
    // The packed bytes, word by word; maps mix the result further.
    std::uint64_t words[3];
    std::memcpy(words, bytes_, sizeof words);
    std::uint64_t hash = words[0] * 0x9e3779b97f4a7c15ULL;
    hash = (hash ^ (hash >> 29) ^ words[1]) * 0xbf58476d1ce4e5b9ULL;
    hash = (hash ^ (hash >> 32) ^ words[2]) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(hash ^ (hash >> 31));
}

}  // namespace kestrova::native_receiver
