// The engine's floor for the desktop bench: one GTK window of Vantry's size
// with one WebKit view on the given URL, default context and settings, and
// nothing else but the web process's sandbox, which Vantry keeps on and this
// API version leaves off by default. Without a GPU render node it sets what
// Vantry sets for itself there (CPU painting, a shader cache the sandboxed web
// process can write), so what Vantry costs above this is our embedding.
//
// Usage: desktop-minimal-webkit URL
#include <dirent.h>
#include <errno.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int has_render_node(void) {
    DIR* dri = opendir("/dev/dri");
    if (!dri) return 0;
    int found = 0;
    for (struct dirent* e; !found && (e = readdir(dri));) found = strncmp(e->d_name, "renderD", 7) == 0;
    closedir(dri);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    char* shader_cache = NULL;
    if (!has_render_node()) {
        setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        if (!getenv("MESA_SHADER_CACHE_DIR")) {
            shader_cache = g_build_filename(g_get_user_cache_dir(), "minimal-webkit", "gl-shaders", NULL);
            if (g_mkdir_with_parents(shader_cache, 0700) == 0) {
                setenv("MESA_SHADER_CACHE_DIR", shader_cache, 1);
            } else {
                g_clear_pointer(&shader_cache, g_free);
            }
        }
    }

    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (shader_cache) webkit_web_context_add_path_to_sandbox(context, shader_cache, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(shader_cache);
    return 0;
}
