#pragma once
// The built web front end, as generated into the program at build time.

#include "app/asset_table.hpp"

namespace kestrova::app::shell {

AssetTable ui_asset_table();

}  // namespace kestrova::app::shell
