// Defines window.tonvale for the packaged page: invoke, listen, ready, and
// take for the bridge itself.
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

  // Bytes never ride in the channel's JSON: each call's bytes wait here under
  // a random ticket, the call carries only their counts, and the bridge takes
  // them in parts with script calls (window.tonvale.take), which the engine
  // hands over as byte arrays. The call's answer frees them.
  var staged = new Map();  // ticket -> [[key, Uint8Array]], key '' for a payload of bytes

  // A whole number from 1 to 2^53 - 1, unguessable, so a document that
  // replaced this one cannot hand its own bytes to an earlier call.
  function newTicket() {
    var words = new Uint32Array(2);
    var ticket;
    do {
      crypto.getRandomValues(words);
      ticket = (words[0] & 0x1fffff) * 4294967296 + words[1];
    } while (ticket === 0 || staged.has(ticket));
    return ticket;
  }

  // Bytes offset .. offset + length of every key kept under the ticket.
  function take(ticket, offset, length) {
    var entries = staged.get(ticket);
    if (!entries) return null;
    var part = {};
    entries.forEach(function (entry) {
      // Defined, not assigned: a key named __proto__ stays a key.
      Object.defineProperty(part, entry[0], {
        value: entry[1].subarray(offset, offset + length),
        enumerable: true,
      });
    });
    return part;
  }

  function fromBase64(text) {
    var raw = atob(text);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  // A copy: the bytes are taken later, and must be the ones the call was made with.
  function asBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value.slice(0));
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
    return null;
  }

  function send(command, args, resolve, reject) {
    var id = nextId++;
    var call = { resolve: resolve, reject: reject, ticket: 0 };
    pending.set(id, call);
    // A payload that is bytes as a whole stays bytes: the command says so.
    var raw = asBytes(args);
    if (raw) {
      call.ticket = newTicket();
      staged.set(call.ticket, [['', raw]]);
      bridge.requestRaw(id, String(command), raw.length, call.ticket);
      return;
    }
    var plain = args;
    var entries = [];
    var counts = {};
    if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
      plain = {};
      Object.keys(args).forEach(function (key) {
        var value = asBytes(args[key]);
        if (!value) {
          plain[key] = args[key];
          return;
        }
        entries.push([key, value]);
        Object.defineProperty(counts, key, { value: value.length, enumerable: true });
      });
    }
    if (entries.length) {
      call.ticket = newTicket();
      staged.set(call.ticket, entries);
    }
    bridge.request(id, String(command), JSON.stringify(plain === undefined ? {} : plain), counts, call.ticket);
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
      bridge = channel.objects.tonvale;
      bridge.answered.connect(function (id, ok, body, isBytes) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        staged.delete(call.ticket);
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
    value: Object.freeze({ invoke: invoke, listen: listen, ready: ready, take: take }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  connect();
})();
