/*
 * Turns a dialog request into a single answer, taken either from the installed script or from a
 * native GTK file chooser. On both paths the reply moves into a heap object that a main-loop
 * callback calls and then frees, so callers get their answer from the loop rather than from
 * show_file_dialog itself. The answer is JSON text, a quoted path or null. The script is shared
 * state, so it has to be set before the dialogs it should answer.
 */
#include "dialogs.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

namespace vantry_desktop::shell {

namespace {
DialogScript& dialog_script() {
    static DialogScript script;  // set before the window runs, read on its loop
    return script;
}

struct Pending {
    Reply reply;
};

// Each letter becomes a two-case class: "mp3" gives "*.[mM][pP]3". An empty result tells the
// caller to skip the extension, because a glob character in it would change what the pattern
// matches.
std::string pattern_for(const std::string& ext) {
    // GTK patterns are case-sensitive; a file's extension may be either case.
    std::string p = "*.";
    // Unsigned, since std::isalpha is undefined for negative values, which bytes of non-ASCII text
    // can be.
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += char(std::tolower(c));
            p += char(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            return {};
        } else {
            p += char(c);
        }
    }
    return p;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            // A file name may hold any bytes, and dump() throws on invalid UTF-8.
            gchar* valid = g_utf8_make_valid(file, -1);
            answer = nlohmann::json(std::string(valid)).dump();
            g_free(valid);
            g_free(file);
        }
    }
    pending->reply(answer);
    delete pending;
    // Drops the reference held since show_file_dialog created the dialog.
    g_object_unref(dialog);
}
}  // namespace

void set_dialog_script(DialogScript script) { dialog_script() = std::move(script); }

void show_file_dialog(GtkWindow* parent, DialogRequest request, Reply reply) {
    if (const auto& script = dialog_script()) {
        // Answered on a later turn of the loop, as a dialog would be.
        auto answer = script(request);
        // The script has already run; only the reply waits. The idle callback owns this pair.
        auto* pending = new std::pair<Reply, std::string>(
            std::move(reply), answer ? nlohmann::json(*answer).dump() : std::string("null"));
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<Reply, std::string>> p(static_cast<std::pair<Reply, std::string>*>(data));
                p->first(p->second);
                return G_SOURCE_REMOVE;
            },
            pending);
        return;
    }
    GtkFileChooserAction action = request.kind == DialogKind::Directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : request.kind == DialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.kind == DialogKind::SaveFile ? "_Save"
                         : request.kind == DialogKind::Directory ? "_Select"
                                                                 : "_Open";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent, action, accept,
                                    "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        bool any = false;
        for (const auto& ext : f.extensions) {
            std::string p = pattern_for(ext);
            if (p.empty()) continue;
            gtk_file_filter_add_pattern(filter, p.c_str());
            any = true;
        }
        // A filter without patterns would match no file, so one listing only "*" is dropped. It is
        // still floating then, and must be sunk before the unref frees it.
        if (any) {
            gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
        } else {
            g_object_ref_sink(filter);
            g_object_unref(filter);
        }
    }
    if (request.kind == DialogKind::SaveFile) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.default_path.empty()) {
            std::filesystem::path p(request.default_path);
            std::error_code ec;
            // With ec, a missing path counts as not a directory instead of throwing. "/tmp/a.pdf"
            // then opens "/tmp" and proposes "a.pdf"; a bare "a.pdf" sets only the name.
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                }
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
    }
    // on_response takes over both the Pending and the dialog reference.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(reply)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vantry_desktop::shell
