// The format of a backup as the command line names it: the export's own.
#pragma once

#include "export/export.hpp"

namespace vantry_server {

using ExportFormat = vantry_host::backup::ExportFormat;

}  // namespace vantry_server
