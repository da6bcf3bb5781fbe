// The file-open, directory and file-save dialogs, through the system's own
// (GtkFileChooserNative: the desktop portal where there is one).
#pragma once

#include "shell.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantry_desktop::shell {

enum class DialogKind { OpenFile, Directory, SaveFile };

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;
    std::string default_path;  // save: the proposed file, or a directory
    std::vector<DialogFilter> filters;
};

// Answers the chosen path as a JSON string, or null when cancelled.
void show_file_dialog(GtkWindow* parent, DialogRequest request, Reply reply);

// Tests only: answers every dialog with this (a path, or none for a cancel)
// instead of showing one; empty: the system's dialogs.
using DialogScript = std::function<std::optional<std::string>(const DialogRequest&)>;
void set_dialog_script(DialogScript script);

}  // namespace vantry_desktop::shell
