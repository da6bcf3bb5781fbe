/* Watches the X display for the first window whose centre shows the page, and
 * prints the wall-clock time of that moment in milliseconds since the epoch.
 * Both programs the desktop bench compares are timed by it, so "first page
 * drawn" is the same pixel test for each: the front-end's pages are dark
 * (every channel below 0x60), while a window not yet drawn by its page is
 * black (mapped, nothing drawn) or light (the toolkit's and the engine's
 * blank background).
 *   desktop-first-draw [limit ms]
 * It prints "ready" once no window shows a page (a program ended just before
 * may still be going away); exit status 1 when the limit passes. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ms(int clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int page_colour(unsigned long p) {
    unsigned long r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
    unsigned long top = r > g ? (r > b ? r : b) : (g > b ? g : b);
    return top < 0x60 && top >= 0x08;
}

/* Windows come and go while it looks: a vanished one is just not it. */
static int ignore_error(Display* dpy, XErrorEvent* e) {
    (void)dpy;
    (void)e;
    return 0;
}

static int shows(Display* dpy, Window root) {
    Window r, parent, *children = NULL;
    unsigned int n = 0;
    int found = 0;
    if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; i++) {
        XWindowAttributes a;
        /* A top-level window of page size: not a tooltip or a 1x1 helper. */
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 400 ||
            a.height < 300)
            continue;
        XImage* img = XGetImage(dpy, root, a.x + a.width / 2, a.y + a.height / 2, 1, 1, AllPlanes, ZPixmap);
        if (!img) continue;
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        found = page_colour(p);
    }
    if (children) XFree(children);
    return found;
}

int main(int argc, char** argv) {
    long long limit = argc > 1 ? atoll(argv[1]) : 30000;
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "desktop-first-draw: no display\n");
        return 2;
    }
    XSetErrorHandler(ignore_error);
    Window root = DefaultRootWindow(dpy);
    long long until = now_ms(CLOCK_MONOTONIC) + limit;
    struct timespec step = {0, 1000000};
    while (shows(dpy, root)) {
        if (now_ms(CLOCK_MONOTONIC) > until) return 1;
        nanosleep(&step, NULL);
    }
    printf("ready\n");
    fflush(stdout);
    while (!shows(dpy, root)) {
        if (now_ms(CLOCK_MONOTONIC) > until) return 1;
        nanosleep(&step, NULL);
    }
    printf("%lld\n", now_ms(CLOCK_REALTIME));
    XCloseDisplay(dpy);
    return 0;
}
