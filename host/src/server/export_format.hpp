// The format of a backup as the command line names it.
#pragma once

namespace vantry_server {

enum class ExportFormat { Markdown, Json };

}  // namespace vantry_server
