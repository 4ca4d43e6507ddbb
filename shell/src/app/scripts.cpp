/*
 * Builds the JavaScript the shell runs in its pages: the scripts that set a page up, and the short
 * ones that bring it replies and events. page_script joins the message channel, the bridge and, if
 * asked, the quiet part in that order, since the bridge gives up without window.ipc and the quiet
 * part's clipboard code needs window.brindletShell. A page's call goes out as JSON with a fresh
 * id, and its promise settles when a reply script returns with that id. js_value turns values into
 * script text.
 */
#include "brindlet_shell/app/scripts.hpp"

namespace brindlet_shell::app {

namespace {

/// The bridge. `__WINDOW__`, `__NAME__` and `__FRAME__` are replaced by
/// script values before it is injected.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.brindletShell || !window.ipc || typeof window.ipc.postMessage !== 'function') return;
  const ipc = window.ipc;
  const pending = new Map();
  const listeners = new Map();
  const kept = [];
  let nextId = 1;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ipc.postMessage(JSON.stringify({ id, name: String(name), args: args ?? {} }));
  });
  const on = (event, fn) => {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(fn);
    for (let i = 0; i < kept.length;) {
      if (kept[i].name === event) {
        const data = kept[i].data;
        kept.splice(i, 1);
        queueMicrotask(() => fn(data));
      } else {
        i += 1;
      }
    }
    return () => { set.delete(fn); };
  };
  const platform = __FRAME__;
  const frame = platform === null ? null : Object.freeze({
    platform,
    state: () => call('frame.state'),
    minimize: () => call('frame.minimize'),
    maximize: () => call('frame.maximize'),
    close: () => call('window.close'),
    drag: () => call('frame.drag'),
    doubleClick: () => call('frame.double_click'),
    fullscreen: () => call('frame.fullscreen'),
    menu: (where) => call('frame.menu', where),
    controls: (parts) => call('frame.controls', parts),
  });
  Object.defineProperty(window, 'brindletShell', {
    value: Object.freeze({
      version: 1,
      window: __WINDOW__,
      name: __NAME__,
      frame,
      door: () => call('door'),
      call,
      on,
    }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
  Object.defineProperty(window, '__brindletShellReply', {
    value: (id, ok, value) => {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok === true) {
        entry.resolve(value);
      } else {
        const error = new Error(String(value));
        error.code = String(value);
        entry.reject(error);
      }
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__brindletShellEvent', {
    value: (name, data) => {
      const set = listeners.get(name);
      if (set && set.size > 0) {
        for (const fn of [...set]) {
          try {
            fn(data);
          } catch (e) {
            console.error(e);
          }
        }
      } else if (name === 'link' || name === 'place') {
        kept.push({ name, data });
        if (kept.length > 8) kept.shift();
      }
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });
  try {
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name === 'first-contentful-paint') {
          observer.disconnect();
          call('painted').catch(() => {});
          break;
        }
      }
    });
    observer.observe({ type: 'paint', buffered: true });
  } catch (_) {
  }
})();)JS";

/// Gives the top frame `window.ipc`; `__KEY__` is replaced by the web view's
/// key, which only this closure holds.
constexpr std::string_view kIpc = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ipc;
  if (!handler || window.ipc) return;
  const key = __KEY__;
  const postMessage = (text) => handler.postMessage(key + String(text));
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

// Mutes media elements whenever play() is called, suspends audio contexts as they are created, and
// makes their resume suspend again. The replaced constructor returns the real context and shares
// its prototype, so instanceof still holds. Clipboard writes go through the shell's
// clipboard.write call; of several items, the first one offering text/plain is sent, and with none
// the promise resolves with nothing written.
constexpr std::string_view kQuiet = R"JS((() => {
  if (window.HTMLMediaElement) {
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      this.muted = true;
      return play.apply(this, args);
    };
  }
  for (const name of ['AudioContext', 'webkitAudioContext']) {
    const Real = window[name];
    if (typeof Real !== 'function') continue;
    const Quiet = function (...args) {
      const context = new Real(...args);
      const suspend = context.suspend.bind(context);
      suspend().catch(() => {});
      context.resume = () => suspend();
      return context;
    };
    Quiet.prototype = Real.prototype;
    window[name] = Quiet;
  }
  const clipboard = navigator.clipboard;
  if (clipboard && window.brindletShell) {
    const write = (text) => window.brindletShell.call('clipboard.write', { text: String(text) }).then(() => undefined);
    try {
      Object.defineProperty(clipboard, 'writeText', { value: (text) => write(text), configurable: true });
      Object.defineProperty(clipboard, 'write', {
        value: async (items) => {
          for (const item of items || []) {
            if (item && item.types && item.types.includes('text/plain')) {
              const blob = await item.getType('text/plain');
              return write(await blob.text());
            }
          }
          return undefined;
        },
        configurable: true,
      });
    } catch (_) {
    }
  }
})();)JS";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "a" into "aa" and stops. The pattern must not be empty, as
// that would match at each position without end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// Gives JSON text that can stand as a script expression. dump throws on invalid UTF-8, and the
// whole value then becomes null. U+2028 and U+2029 are escaped because older JavaScript engines
// read them as line ends inside string literals; JSON text holds them only inside strings, so the
// escape leaves the value unchanged.
std::string js_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
  replace_all(text, "\xE2\x80\xA8", "\\u2028");
  replace_all(text, "\xE2\x80\xA9", "\\u2029");
  return text;
}

// The leading && test makes the script do nothing where the bridge is not installed. In the page,
// an event without listeners is lost unless it is link or place: the last eight of those, counted
// together, are kept until a listener for their name is added.
std::string event_script(std::string_view name, const nlohmann::json& data) {
  return "window.__brindletShellEvent&&window.__brindletShellEvent(" + js_value(std::string(name)) + "," +
         js_value(data) + ")";
}

// The bridge forgets an id at its first reply, so a second reply for it has no effect. Id 7 with a
// null value ends in (7,true,null).
std::string ok_reply_script(std::uint64_t id, const nlohmann::json& value) {
  return "window.__brindletShellReply&&window.__brindletShellReply(" + std::to_string(id) + ",true," +
         js_value(value) + ")";
}

// The page's promise is rejected with an Error that carries the word both as its message and as
// its code.
std::string error_reply_script(std::uint64_t id, std::string_view word) {
  return "window.__brindletShellReply&&window.__brindletShellReply(" + std::to_string(id) + ",false," +
         js_value(std::string(word)) + ")";
}

bool has_frame(std::string_view kind) { return kind == "main" || kind == "squad"; }

// The placeholders are replaced by whole literals, quotes included, so the template must not quote
// them. For "main" the frame platform becomes "linux"; for a kind without a frame it is a bare
// null, and the page sees brindletShell.frame as null.
std::string bridge_script(std::string_view kind) {
  std::string text(kBridge);
  replace_all(text, "__WINDOW__", js_value(std::string(kind)));
  replace_all(text, "__NAME__", js_value("brindlet"));
  replace_all(text, "__FRAME__", has_frame(kind) ? js_value("linux") : std::string("null"));
  return text;
}

std::string_view quiet_script() { return kQuiet; }

// The key is filled in before the parts are joined, so only the channel script receives it; there
// it is put in front of each text the page posts. The channel script ends in a newline and the
// bridge in a semicolon, which keeps the joined parts separate statements.
std::string page_script(std::string_view kind, std::string_view key, bool quiet) {
  std::string ipc(kIpc);
  replace_all(ipc, "__KEY__", js_value(std::string(key)));
  std::string text = ipc + bridge_script(kind);
  if (quiet) {
    text += '\n';
    text += quiet_script();
  }
  return text;
}

// js must be a single expression, because it is placed inside parentheses; a statement would be a
// syntax error in the whole script, which the inner try cannot catch. The result is a JSON string:
// 1+1 gives {"ok":true,"value":2}. undefined is turned into null because JSON.stringify would
// otherwise leave the value out.
std::string eval_wrapper(std::string_view js) {
  return "(() => { try { const v = (" + std::string(js) +
         "); return JSON.stringify({ok: true, value: v === undefined ? null : v}); } catch (e) { return "
         "JSON.stringify({ok: false, error: String(e && (e.stack || e.message) || e)}); } })()";
}

}  // namespace brindlet_shell::app
