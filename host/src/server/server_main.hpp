// The entry of vantry-server: parse, run one command, give the exit status.
#pragma once

#include <string>
#include <vector>

namespace vantry_server {

// Every argument, the program name first; returns the exit status.
int server_main(const std::vector<std::string>& args);

}  // namespace vantry_server
