// The page's only way to the native host: window.sorvik (see docs/bridge.md).
// Injected by the desktop host before the page's own scripts run.
(function () {
    "use strict";
    if (window.sorvik) return;
    // The host refuses longer messages; refusing here spares the copy.
    const maxMessageLength = 16 * 1024 * 1024;
    const tooLong = "invalid request: request longer than 16 MiB";
    const post = (message) => {
        const text = JSON.stringify(message);
        if (text.length > maxMessageLength) throw new Error(tooLong);
        window.webkit.messageHandlers.sorvik.postMessage(text);
    };
    const pending = new Map();
    const listeners = new Map();
    let nextSerial = 1;

    function request(message) {
        return new Promise((resolve, reject) => {
            const serial = nextSerial++;
            pending.set(serial, { resolve, reject });
            try {
                // The serial goes first: the host reads it from the start of a
                // message too long to parse, to answer it.
                post({ serial, ...message });
            } catch (e) {
                pending.delete(serial);
                reject(String(e && e.message ? e.message : e));
            }
        });
    }

    Object.defineProperty(window, "__sorvikResolve", {
        // A failure that names its kind is handed on as {message, kind}.
        value: function (serial, ok, value, kind) {
            const p = pending.get(serial);
            if (!p) return;
            pending.delete(serial);
            if (ok) p.resolve(value);
            else if (typeof kind === "string") p.reject({ message: String(value), kind });
            else p.reject(value);
        },
    });

    Object.defineProperty(window, "__sorvikEmit", {
        value: function (event, payload) {
            const handlers = listeners.get(event);
            if (!handlers) return;
            for (const handler of handlers.slice()) {
                try {
                    handler({ event, payload });
                } catch (e) {
                    console.error(e);
                }
            }
        },
    });

    function options(o) {
        return o && typeof o === "object" ? o : {};
    }

    const sorvik = Object.freeze({
        invoke(cmd, args = {}) {
            return request({ kind: "invoke", cmd: String(cmd), args: args == null ? {} : args });
        },
        listen(event, handler) {
            if (typeof handler !== "function") return;
            const name = String(event);
            if (!listeners.has(name)) listeners.set(name, []);
            listeners.get(name).push(handler);
        },
        dialog: Object.freeze({
            open(o) {
                return request({ kind: "dialog", type: "open", options: options(o) });
            },
            save(o) {
                return request({ kind: "dialog", type: "save", options: options(o) });
            },
        }),
        platform: "linux",
    });
    Object.defineProperty(window, "sorvik", { value: sorvik, enumerable: true });

    // Window drag regions: a primary-button press inside [data-drag-region]
    // moves the window, unless it lands on a control or [data-no-drag].
    const noDrag = "button, input, select, textarea, a, [data-no-drag]";
    window.addEventListener(
        "mousedown",
        (ev) => {
            if (ev.button !== 0 || !(ev.target instanceof Element)) return;
            const region = ev.target.closest("[data-drag-region]");
            if (!region) return;
            const control = ev.target.closest(noDrag);
            if (control && region.contains(control)) return;
            ev.preventDefault();
            post({ kind: "drag-window" });
        },
        true
    );
})();
