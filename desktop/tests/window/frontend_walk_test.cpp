// The front-end Vantry embeds, walked page by page in the window under the
// pages' real policy: a listener injected before any of the page's scripts
// reports every securitypolicyviolation, at load and again before leaving.
#include "harness.hpp"

namespace {

using namespace window_test;

constexpr const char* kListener = R"JS((() => {
  const seen = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    seen.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
  const send = (kind) => window.webkit.messageHandlers.vantry.postMessage({
    op: 'invoke', command: 'harness_report', args: { kind, path: location.pathname, violations: seen,
      marker: window.__VANTRY_DESKTOP__ ? window.__VANTRY_DESKTOP__.contract : null } });
  window.__walkReport = () => send('walk-end');
  window.addEventListener('load', () => send('walk'));
})();)JS";

}  // namespace

TEST(FrontEndWalk, NoPolicyViolationOnAnyPage) {
    Harness h(fresh_dir("walk"));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(h.shell().view());
    WebKitUserScript* script = webkit_user_script_new(kListener, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    const fs::path site(h.shell().context().assets.source_dir);
    std::cout << "walking the pages embedded from " << site << "\n";
    std::vector<std::string> paths{"/", "/board/k3j4h5g6f7"};
    for (const auto& e : fs::recursive_directory_iterator(site)) {
        if (!e.is_regular_file() || e.path().extension() != ".html") continue;
        std::string rel = "/" + fs::relative(e.path(), site).generic_string();
        if (rel.ends_with("/index.html") && rel != "/index.html") rel.resize(rel.size() - 10);
        // Without a front-end build the fixture is embedded; its policy page breaks the policy on purpose.
        if (site.string().find("/tests/fixtures/") != std::string::npos && rel.starts_with("/csp/")) continue;
        paths.push_back(rel);
    }
    // Pages may send the window on (the start page to the office chooser while
    // no office is open): every report counts, from whichever page it came.
    for (const auto& path : paths) {
        h.shell().load_path(path);
        json at_load = h.wait_report("walk");
        EXPECT_EQ(at_load["violations"], json::array()) << path << " reported from " << at_load["path"];
        EXPECT_EQ(at_load["marker"], 1) << path;
        h.run_script("window.__walkReport && window.__walkReport()");
        json at_end = h.wait_report("walk-end");
        EXPECT_EQ(at_end["violations"], json::array()) << path << " reported from " << at_end["path"];
    }
    h.shell().load_path("/");
    h.wait_report("walk");
    save_snapshot(h.shell().view(), fs::path(VANTRY_ARTEFACTS) / "window-front-end.png");
}

int main(int argc, char** argv) { return window_test::run_tests_with_display(argc, argv); }
