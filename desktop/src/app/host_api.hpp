// The host library as the app sees it: one place names its headers.
#pragma once

#if __has_include("services/host.hpp")
#include "office/office.hpp"
#include "office/vantry_data_dir.hpp"
#include "services/host.hpp"
#else
#include "host.hpp"
#include "office.hpp"
#include "vantry_data_dir.hpp"
#endif
