#pragma once
// The diagnostics bundle command: one running receiver's health, library summary, paired
// devices and a page of its listing, redacted, written as a JSON file to the diagnostics folder
// of the default backup root, then the folder pruned.

#include <string>

#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "diagnostics/diagnostics_bundle.hpp"

namespace kestrova::desktop {

struct ReceiverDiagnosticsRequest {
    std::string base_url;
    LibraryListingFilters filters;
};

// Nothing is written before every query has answered: the first failure among the URL, the
// token, the filters, the summary, the device list, the listing and the settings check ends
// it (a failed health probe only marks the bundle). The bundle goes to a hidden temporary name
// first and is renamed into place, so a bundle on disk is always whole. Errors: the client's and
// the filters' texts, the settings' and the unavailable-folder texts, "unable to create
// diagnostics folder: {}", "unable to serialize diagnostics: {}", "unable to write diagnostics:
// {}", and the prune's texts (the bundle is then already written).
Result<diagnostics::DiagnosticExportResult> receiver_export_diagnostics(const ReceiverDiagnosticsRequest& request,
                                                                        ReceiverSession& session);

}  // namespace kestrova::desktop
