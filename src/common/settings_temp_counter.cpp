/*
 * Defines the counter at 0, the first number handed out.
 */
#include "common/settings_temp_counter.hpp"

namespace kestrova {

std::atomic<uint64_t> SETTINGS_TEMP_FILE_COUNTER{0};

}  // namespace kestrova
