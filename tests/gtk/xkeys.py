"""Types keys into whatever window has the keyboard on an X display, through
the XTEST extension (libXtst), for the tests that answer native dialogs."""
import ctypes
import time

_x11 = ctypes.CDLL("libX11.so.6")
_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XKeycodeToKeysym.restype = ctypes.c_ulong
_x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

_NAMES = {"/": "slash", ".": "period", "-": "minus", "_": "underscore", " ": "space",
          "\n": "Return"}


class Keyboard:
    def __init__(self, display):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.shift = _x11.XKeysymToKeycode(self.dpy, _x11.XStringToKeysym(b"Shift_L"))

    def key(self, name):
        """Presses and releases one key named by its keysym ("Escape", "a", "slash")."""
        sym = _x11.XStringToKeysym(name.encode())
        code = _x11.XKeysymToKeycode(self.dpy, sym)
        if not code:
            raise ValueError("no key for " + name)
        shifted = _x11.XKeycodeToKeysym(self.dpy, code, 0) != sym
        if shifted:
            _xtst.XTestFakeKeyEvent(self.dpy, self.shift, 1, 0)
        _xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        if shifted:
            _xtst.XTestFakeKeyEvent(self.dpy, self.shift, 0, 0)
        _x11.XFlush(self.dpy)
        time.sleep(0.02)

    def type(self, text):
        for ch in text:
            self.key(_NAMES.get(ch, ch))

    def window_count(self):
        """How many windows the screen's root holds (a new dialog adds one)."""
        root = _x11.XDefaultRootWindow(self.dpy)
        root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        _x11.XQueryTree(self.dpy, root, ctypes.byref(root_ret), ctypes.byref(parent_ret),
                        ctypes.byref(children), ctypes.byref(count))
        if children:
            _x11.XFree(children)
        return count.value

    def close(self):
        _x11.XCloseDisplay(self.dpy)
