// Defines window.tonvale for the packaged page: invoke, listen, ready.
// Runs at document creation in the main frame only, after qwebchannel.js.
(function () {
  'use strict';
  if (window.tonvale || typeof QWebChannel === 'undefined') return;

  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var bridge = null;
  var markReady;
  var ready = new Promise(function (resolve) { markReady = resolve; });

  // Bytes travel as base64: far cheaper through the channel than JSON arrays.
  // Encoded by hand into ASCII codes: btoa over a binary string is several
  // times slower for megabytes.
  var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var CODES = new Uint8Array(64);
  for (var c = 0; c < 64; c++) CODES[c] = ALPHABET.charCodeAt(c);
  var ascii = new TextDecoder('latin1');

  function toBase64(bytes) {
    var n = bytes.length;
    var out = new Uint8Array(Math.ceil(n / 3) * 4);
    var i = 0, j = 0, v;
    for (; i + 2 < n; i += 3) {
      v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[j++] = CODES[v >> 18];
      out[j++] = CODES[(v >> 12) & 63];
      out[j++] = CODES[(v >> 6) & 63];
      out[j++] = CODES[v & 63];
    }
    if (i < n) {
      var two = i + 1 < n;
      v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
      out[j++] = CODES[v >> 18];
      out[j++] = CODES[(v >> 12) & 63];
      out[j++] = two ? CODES[(v >> 6) & 63] : 61;  // '='
      out[j++] = 61;
    }
    return ascii.decode(out);
  }

  // Base64 needs no escaping in JSON, so it joins the channel's message after
  // JSON.stringify has written the rest, instead of being scanned and copied
  // by it: the call's byte strings stand in the message as placeholders that
  // only this script makes (a string with a NUL, which the page's JSON
  // arguments cannot carry unescaped), each taken exactly once.
  var sending = null;  // placeholder -> base64, while one call is sent
  var nextPlaceholder = 1;

  function placeholder(text) {
    var key = '\u0000tonvale-bytes-' + nextPlaceholder++;
    sending[key] = text;
    return key;
  }

  function spliceBytes(channel) {
    var send = channel.send;
    channel.send = function (data) {
      var texts = sending;
      if (texts === null || typeof data === 'string') return send.call(channel, data);
      var message = JSON.stringify(data);
      Object.keys(texts).forEach(function (key) {
        var parts = message.split(JSON.stringify(key));
        // Exactly one place; otherwise the placeholder stays and the bridge
        // refuses it as bytes.
        if (parts.length === 2) message = parts[0] + '"' + texts[key] + '"' + parts[1];
      });
      return send.call(channel, message);
    };
  }

  function fromBase64(text) {
    var raw = atob(text);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function asBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function send(command, args, resolve, reject) {
    var id = nextId++;
    pending.set(id, { resolve: resolve, reject: reject });
    sending = {};
    try {
      // A payload that is bytes as a whole stays bytes: the command says so.
      var raw = asBytes(args);
      if (raw) {
        bridge.requestRaw(id, String(command), placeholder(toBase64(raw)));
        return;
      }
      var plain = args;
      var bulk = {};
      if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
        plain = {};
        Object.keys(args).forEach(function (key) {
          var bytes = asBytes(args[key]);
          if (bytes) bulk[key] = placeholder(toBase64(bytes));
          else plain[key] = args[key];
        });
      }
      bridge.request(id, String(command), JSON.stringify(plain === undefined ? {} : plain), bulk);
    } finally {
      sending = null;
    }
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (bridge) send(command, args, resolve, reject);
      else ready.then(function () { send(command, args, resolve, reject); });
    });
  }

  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 1);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      spliceBytes(channel);
      bridge = channel.objects.tonvale;
      bridge.answered.connect(function (id, ok, body, isBytes) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) return call.reject(body);
        if (isBytes) return call.resolve(fromBase64(body));
        var value;
        try { value = JSON.parse(body); } catch (e) { return call.reject(String(e)); }
        call.resolve(value);
      });
      bridge.pageEvent.connect(function (name, payload) {
        var set = listeners.get(name);
        if (!set || set.size === 0) return;
        var value = JSON.parse(payload);
        Array.from(set).forEach(function (handler) {
          try { handler(value); } catch (e) { console.error(e); }
        });
      });
      markReady();
    });
  }

  Object.defineProperty(window, 'tonvale', {
    value: Object.freeze({ invoke: invoke, listen: listen, ready: ready }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  connect();
})();
