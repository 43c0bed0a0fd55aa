#pragma once
// One desktop library audit session, kept by the receiver core in memory only (lost when the
// receiver stops). The audit itself comes with the library.

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::native_receiver {

struct NativeLibraryAuditSession {
    std::chrono::steady_clock::time_point created_at;  // never refreshed
    // Every resource that had a final path when the session began, ascending by bytes;
    // fixed for the life of the session.
    std::vector<std::string> resource_ids;
};

}  // namespace kestrova::native_receiver
