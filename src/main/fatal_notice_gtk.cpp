// The fatal message in a GTK dialog, over the window.
#include <gtk/gtk.h>

#include <string>

#include "log_file.h"
#include "one_window.h"
#include "window_shell.h"

namespace tervane::window {

void showFatalMessage(std::string_view message) {
    // GTK may be used only on the UI thread, where the loop runs; the loading
    // failures this is for happen there (monitor start). Elsewhere the
    // message stays on standard error alone.
    if (!g_main_context_is_owner(g_main_context_default()))
        return;
    // The program ends after the dialog: a copy started meanwhile may have
    // the devices.
    releaseTheDevices();
    GtkWindow* parent = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && parent == nullptr; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
            parent = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                               "Tervane Updater cannot continue and will close.");
    std::string text(message);
    if (const std::string note = logFileNote(); !note.empty())
        text += "\n\n" + note;
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kFatalMessageTitle);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace tervane::window
