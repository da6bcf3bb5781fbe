// What the app's office code needs of its window: events to the page, the
// window's title and bringing it forward. The shell stands behind it in the
// app; tests put a recorder there.
#pragma once

#include <string>

namespace vantry_desktop::shell {
class Shell;
}

namespace app_lib {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // To every window of the app; the payload is one JSON value.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
    // The window "main"; nothing when it does not exist.
    virtual void set_main_title(const std::string& title) = 0;
    // Unminimize, show and focus the window "main".
    virtual void present_main() = 0;
};

// No window at all: every request does nothing.
class NoWindow final : public AppHandle {
public:
    void emit(const std::string&, const std::string&) override {}
    void set_main_title(const std::string&) override {}
    void present_main() override {}
};

// The app's window through its shell.
class ShellHandle final : public AppHandle {
public:
    explicit ShellHandle(vantry_desktop::shell::Shell& shell) : shell_(shell) {}
    void emit(const std::string& event, const std::string& payload_json) override;
    void set_main_title(const std::string& title) override;
    void present_main() override;

private:
    vantry_desktop::shell::Shell& shell_;
};

}  // namespace app_lib
