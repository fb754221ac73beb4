// The page's window.arvelle, injected into the application's own top frame
// at document start. `@TOKEN@` is replaced by the launch's token and
// `@READER@` by the name of the page's file reader; both live only in this
// closure, out of reach of any other frame. Every call answers
// a promise; a failure is one message string.
(() => {
  const token = "@TOKEN@";
  // The message handler exists only in a script world of this frame's own
  // (bridge_world.js), which no other frame has and no script of a page can
  // enter. A message reaches it as an event of this document, and its
  // answer comes back as an event of its own: a string as it is, a failure
  // as {error}.
  let nextCall = 1;
  const send = (message) => new Promise((resolve, reject) => {
    const call = nextCall++;
    document.addEventListener("arvelle-bridge-answer-" + call, (event) => {
      if (typeof event.detail === "string") resolve(event.detail);
      else reject(event.detail ? event.detail.error : "The command bridge did not answer");
    }, { once: true });
    // The call's number comes first, where the relay finds it without
    // reading the message.
    const text = JSON.stringify(Object.assign({ call, token }, message));
    document.dispatchEvent(new CustomEvent("arvelle-bridge-call", { detail: text }));
  });
  // Messages go as JSON text and answers come as JSON text: a string
  // crosses between the processes far faster than an object, and records
  // keep their key order.
  const post = (message) => send(message).then((text) => JSON.parse(text));
  const op = (name, args = {}) => post({ kind: "op", op: name, args });

  // A file is read whole as bytes, never as text: the backend opens it
  // (judged as every file read is) and hands the open file to this page's
  // own process under a handle; the page's reader there (given to this
  // frame alone, before any script of the page ran, and kept here only)
  // reads it straight into one array of the file's size, which no other
  // script sees before it is filled.
  const reader = window["@READER@"];
  delete window["@READER@"];
  const readHandedOver = (handle, bytes) => new Promise((resolve, reject) => {
    if (typeof reader !== "function") return reject("the file reader is not available to this page");
    reader(handle, bytes, (error) => (error === undefined ? resolve(bytes) : reject(error)));
  });
  // A few files at a time: the disk gives no more for more.
  const kReadsAtOnce = 4;
  let reading = 0;
  const waiting = [];
  const readFile = async (path) => {
    if (reading >= kReadsAtOnce) await new Promise((resolve) => waiting.push(resolve));
    reading++;
    try {
      return await readWhole(path);
    } finally {
      reading--;
      if (waiting.length) waiting.shift()();
    }
  };
  const readWhole = async (path) => {
    const { handle, size } = await op("fs_read_open", { path });
    let bytes;
    try {
      bytes = new Uint8Array(size);
    } catch (e) {
      if (typeof reader === "function") reader(handle, null, null);  // lets the file go unread
      throw `the file is too large to be read whole: ${path} (${size} bytes)`;
    }
    return await readHandedOver(handle, bytes);
  };

  const listeners = new Map();
  let nextListener = 1;
  const listen = (event, callback) => {
    if (typeof event !== "string" || typeof callback !== "function")
      return Promise.reject("listen takes an event name and a function");
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    const unlisten = () => { const l = listeners.get(event); if (l) l.delete(id); };
    return Promise.resolve(unlisten);
  };

  const folder = (name) => () => op("path", { folder: name });
  const onWindow = (label) => Object.freeze({
    title: () => op("window_title", { window: label }),
    setTitle: (title) => op("window_set_title", { title, window: label }),
    innerSize: () => op("window_inner_size", { window: label }),
    setInnerSize: (width, height) => op("window_set_inner_size", { width, height, window: label }),
    state: () => op("window_state", { window: label }),
    minimize: () => op("window_minimize", { window: label }),
    maximize: () => op("window_set_maximized", { maximized: true, window: label }),
    unmaximize: () => op("window_set_maximized", { maximized: false, window: label }),
    setFullscreen: (fullscreen) => op("window_set_fullscreen", { fullscreen, window: label }),
    close: () => op("window_close", { window: label }),
  });

  const bridge = {
    invoke: (cmd, args = {}) => post({ kind: "invoke", cmd, args }),
    listen,
    getVersion: () => op("app_info").then((info) => info.version),
    app: Object.freeze({
      info: () => op("app_info"),
      getName: () => op("app_info").then((info) => info.name),
      getVersion: () => op("app_info").then((info) => info.version),
      getIdentifier: () => op("app_info").then((info) => info.identifier),
    }),
    path: Object.freeze({
      homeDir: folder("home"),
      appDataDir: folder("appData"),
      documentDir: folder("documents"),
      downloadDir: folder("downloads"),
      desktopDir: folder("desktop"),
      resourceDir: folder("resource"),
    }),
    fs: Object.freeze({
      exists: (path) => op("fs_exists", { path }),
      readFile,
    }),
    openUrl: (url) => op("open_url", { url }),
    revealItemInDir: (path) => op("reveal_item", { path }),
    // message(text, {title, kind: "info"|"warning"|"error", okLabel}) answers
    // null once closed; open({title, directory, multiple, filters, folder})
    // the path, the paths or null; save({title, folder, name, filters}) the
    // path or null.
    dialog: Object.freeze({
      message: (text, options = {}) =>
        op("dialog_message", { text, title: options.title, level: options.kind, button: options.okLabel }),
      open: (options = {}) => op("dialog_open", options),
      save: (options = {}) => op("dialog_save", options),
    }),
    window: onWindow("main"),
    windowByLabel: onWindow,
  };
  Object.defineProperty(window, "arvelle", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__arvelleDeliver", {
    value: (event, payload) => {
      const l = listeners.get(event);
      if (!l) return;
      for (const callback of [...l.values()]) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();
