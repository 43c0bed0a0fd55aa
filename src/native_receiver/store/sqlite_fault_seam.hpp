#pragma once
// Crash tests of the store: after this call every SQLite file write and sync of the process
// passes the syscall seam of common/fault_injection.hpp first, so a sys::FaultScope on
// Op::write or Op::sync fails the Nth database or write-ahead-log write or sync the way the
// disk would. Unarmed it costs one extra sync per SQLite sync, so only tests install it.

namespace kestrova::sqlite {

// Wraps the default file system layer and becomes the default; later calls do nothing.
void route_sqlite_io_through_fault_seam();

}  // namespace kestrova::sqlite
