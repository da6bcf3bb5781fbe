// Vantry: `Vantry serve ...` becomes the vantry-server beside it; anything
// else runs the desktop app.
#include "handover.hpp"
#include "run.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A peer that goes away must never end the app.
    std::signal(SIGPIPE, SIG_IGN);
    if (app_lib::is_serve_handover(argc, argv)) {
        std::vector<std::string> rest(argv + 2, argv + argc);
        return app_lib::serve_handover(app_lib::executable_path(), rest);
    }
    app_lib::run();
}
