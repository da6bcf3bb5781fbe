/*
 * Passes each window request straight on to the shell, which the handle only refers to and must
 * not outlive.
 */
#include "app_handle.hpp"

#include "shell/shell.hpp"

namespace app_lib {

void ShellHandle::emit(const std::string& event, const std::string& payload_json) { shell_.emit(event, payload_json); }
void ShellHandle::set_main_title(const std::string& title) { shell_.set_title(title); }
void ShellHandle::present_main() { shell_.present(); }

}  // namespace app_lib
