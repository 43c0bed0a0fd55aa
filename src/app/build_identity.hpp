#pragma once
// Who this build is: its version and where its updates come from and whom they must be signed
// and served by. Every executable links exactly one definition, generated from the CMake
// settings into the build tree (cmake/build_identity.cpp.in), so nothing at run time (the
// environment, a file) can point a build's updates elsewhere; a test build of the application
// is the same libraries linked with another identity.

#include <string_view>

namespace kestrova::app {

struct BuildIdentity {
    std::string_view version;            // a semantic version ("1.0.0")
    std::string_view update_endpoint;    // the stable channel's manifest (https)
    std::string_view update_public_key;  // the updater's public key text; empty: nothing verifies
    std::string_view update_ca_file;     // trust anchors for the update service; empty: the system's
};

const BuildIdentity& build_identity();

}  // namespace kestrova::app
