// The start-up benchmark's floor: a plain WebKitGTK window of the program's size showing a
// trivial page, started the way the end-to-end test starts the program and driven through the
// same driver (driver.hpp). The page keeps the program's page-hook shape for the one mark the
// benchmark reads: window.__NUVOR_TEST__.marks.shellPainted, taken at its first animation
// frame, with performance.timeOrigin beside it; and marks.nextFrame, taken at the frame after
// it: how soon after a page's first frame the web view makes its next one. With
// NUVOR_BARE_PAGE_HTML naming a file, the window shows that document instead (a screen of the
// program saved as static HTML), with the same marks: what the screen itself costs the web view.
// Built only with the tests, never installed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "driver.hpp"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Bare page</title></head>
<body style="margin:0;background:#0b0e14;color:#d1d5db;overflow:hidden;">
<div id="root">A bare page</div>
</body></html>)HTML";

// Parsed after the document's last element, so it ends up the body's last child.
constexpr const char* kMarks = R"HTML(<script>
window.__NUVOR_TEST__ = { marks: {}, timeOrigin: performance.timeOrigin };
requestAnimationFrame(() => {
  window.__NUVOR_TEST__.marks.shellPainted = performance.now();
  requestAnimationFrame(() => { window.__NUVOR_TEST__.marks.nextFrame = performance.now(); });
});
</script>)HTML";

std::string page_html() {
    std::string html = kPage;
    if (const char* file = std::getenv("NUVOR_BARE_PAGE_HTML")) {
        std::ifstream in(file, std::ios::binary);
        html.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return html + kMarks;
}

struct EvalJob {
    std::function<void(std::string)> done;
};

void evaluated(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
    if (v == nullptr) {
        job->done(std::string("!") + (err ? err->message : "failed"));
        if (err)
            g_error_free(err);
        return;
    }
    char* json = jsc_value_to_json(v, 0);
    job->done(json ? json : "null");
    g_free(json);
    g_object_unref(v);
}

} // namespace

int main() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare page");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, page_html().c_str(), "about:blank");
    gtk_widget_show_all(window);

    static nuvor_testing::Driver driver;
    driver.eval = [view](const std::string&, const std::string& script,
                         std::function<void(std::string)> done) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &evaluated, new EvalJob{std::move(done)});
    };
    driver.quit = [window] { gtk_window_close(GTK_WINDOW(window)); };
    nuvor_testing::attach_driver(driver);
    gtk_main();
    return 0;
}
