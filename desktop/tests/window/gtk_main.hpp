// The main of the window tests: GoogleTest over a display (xvfb-run gives one).
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace window_test {

inline int run_tests_with_display(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

}  // namespace window_test
