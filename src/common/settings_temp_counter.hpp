#pragma once
// One process-wide counter numbering the temporary files of the settings write and the
// folder write-test files, so two of them in one process never share a name. Each user takes
// the current value and increments it in one fetch_add.

#include <atomic>
#include <cstdint>

namespace kestrova {

extern std::atomic<uint64_t> SETTINGS_TEMP_FILE_COUNTER;

}  // namespace kestrova
