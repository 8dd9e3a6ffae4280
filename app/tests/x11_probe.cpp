// Test tool for the window test under Xvfb: finds the viewable top-level window with a
// given title, prints its geometry, or asks it to close the way a window manager would
// (WM_DELETE_WINDOW).
//
//   tavolk_x11_probe wait TITLE SECONDS   exit 0 once the window is viewable, 1 on timeout
//   tavolk_x11_probe geometry TITLE       prints "WIDTHxHEIGHT+X+Y"
//   tavolk_x11_probe close TITLE          sends WM_DELETE_WINDOW
//   tavolk_x11_probe icon TITLE           prints the first _NET_WM_ICON image's size and its
//                                         number of opaque pixels: "128x128 opaque 5000"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

// Windows come and go while the program starts; one that vanished between listing the tree
// and asking for its attributes is simply not the one we look for.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

std::optional<std::string> title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

std::optional<Window> find(Display* display, Window parent, const std::string& title) {
  Window root, up, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && title_of(display, children[i]) == title) {
      found = children[i];
    } else {
      found = find(display, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: tavolk_x11_probe wait|geometry|icon|close TITLE [SECONDS]\n", stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::string title = argv[2];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("cannot open the display\n", stderr);
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(display);
  if (command == "wait") {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 30);
    while (!find(display, root, title)) {
      if (std::chrono::steady_clock::now() > deadline) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
  auto window = find(display, root, title);
  if (!window) {
    std::fprintf(stderr, "no viewable window titled %s\n", title.c_str());
    return 1;
  }
  if (command == "geometry") {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, *window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child);
    std::printf("%dx%d+%d+%d\n", attributes.width, attributes.height, x, y);
    return 0;
  }
  if (command == "icon") {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, *window, XInternAtom(display, "_NET_WM_ICON", False), 0,
                           1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success ||
        data == nullptr || items < 2) {
      std::fputs("the window has no icon\n", stderr);
      return 1;
    }
    // Format 32 properties come as longs: width, height, then ARGB pixels.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    const unsigned long width = values[0], height = values[1];
    unsigned long opaque = 0;
    for (unsigned long i = 0; i < width * height && 2 + i < items; ++i) {
      if (((values[2 + i] >> 24) & 0xff) == 0xff) ++opaque;
    }
    std::printf("%lux%lu opaque %lu\n", width, height, opaque);
    XFree(data);
    return 0;
  }
  if (command == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
