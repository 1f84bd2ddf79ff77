// The window's script interface, injected into the page before its own
// scripts run. This is the whole contract between the page and the window:
//
//   window.__QOR__ = {
//     invoke(cmd, args) -> Promise: resolves with the command's reply value
//         (parsed JSON), rejects with the plain error string (not an Error
//         object); args may be omitted;
//     listen(event, handler) -> Promise<unlisten function>: handler({event,
//         payload}) on every emission, payload the parsed JSON;
//     pickFolder() -> Promise<string|null>: the native folder picker (folders
//         only), null when cancelled;
//     onDragDrop(handler) -> Promise<unlisten function>: handler({payload:
//         {type: 'enter'|'over'|'drop'|'leave', paths: [string...]}}) (paths
//         only on 'drop');
//   }
//
//   Drag-area marker attribute: data-qor-drag-region. Pressing on an element
//   that carries it and dragging moves the window; a double click there
//   toggles maximisation. Only the pressed element itself counts, not its
//   ancestors, so buttons inside a marked header stay buttons.
//
// Calls go to the window through the script message handler "qor" as JSON
// text and come back as JSON text {ok, value} or {ok: false, error}. Events
// come from the window through `__qorDeliver(name, payloadText)`, in the
// order they were emitted.
(() => {
  'use strict';
  if (window.__QOR__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.qor) {
    return;
  }
  const handler = window.webkit.messageHandlers.qor;
  const DRAG_DROP_EVENT = 'vq:drag-drop';

  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  // Sends one message; resolves with its value or rejects with a string.
  const call = (message) =>
    handler.postMessage(JSON.stringify(message)).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw asText(reply.error);
      },
      (e) => {
        throw asText(e);
      });

  const listeners = new Map();  // event name -> Set of handlers

  const listen = (event, fn) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per subscription, so one handler listening twice gets both.
    const entry = (e) => fn(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  };

  Object.defineProperty(window, '__qorDeliver', {
    value: (name, payloadText) => {
      const set = listeners.get(name);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const fn of [...set]) {
        try {
          fn({event: name, payload});
        } catch (e) {
          console.error(e);
        }
      }
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  const api = Object.freeze({
    invoke: (cmd, args) =>
      call({kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args}),
    listen,
    pickFolder: () => call({kind: 'pick-folder'}),
    onDragDrop: (fn) => listen(DRAG_DROP_EVENT, fn),
  });
  Object.defineProperty(window, '__QOR__', {
    value: api,
    writable: false,
    enumerable: false,
    configurable: false,
  });

  // The drag area: the window moves or toggles maximisation natively.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-qor-drag-region')) return;
    e.preventDefault();
    call({kind: e.detail === 2 ? 'toggle-maximize' : 'start-drag'}).catch(() => {});
  }, true);
})();
