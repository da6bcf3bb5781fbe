/*
 * Copies the raw arguments into strings and returns server_main's result as the exit status.
 */
#include "server/server_main.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return vantry_server::server_main(args);
}
