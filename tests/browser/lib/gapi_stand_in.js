// Stand-in for Google's API loader (https://apis.google.com/js/api.js), which
// cannot be fetched here. It carries the few gapi.iframes calls that the
// Firebase Auth SDK's popup flow makes in the page, and that the Auth
// Emulator's helper iframe makes on its side, over window.postMessage:
//   page:   gapi.load('gapi.iframes', {callback}), gapi.iframes.getContext().open(...)
//           and on the opened iframe restyle, ping, register, send;
//   iframe: gapi.iframes.getContext().getParentIframe() with register and send.
(function () {
  'use strict';
  var TAG = '__gapiStandIn';
  var FILTER = function () { return true; };
  var serial = 0;

  // One end of a channel to another window. handlers: name -> function(data)
  // returning the reply; replies to our own sends go to pending callbacks.
  function Channel(peer, isPeer) {
    this.peer = peer;
    this.isPeer = isPeer;
    this.handlers = {};
    this.queued = {};
    this.pending = {};
    this.pongs = [];
  }
  Channel.prototype.post = function (message) {
    message[TAG] = 1;
    var target = typeof this.peer === 'function' ? this.peer() : this.peer;
    if (target) target.postMessage(message, '*');
  };
  Channel.prototype.receive = function (message) {
    var self = this;
    if (message.kind === 'ping') return self.post({ kind: 'pong', id: message.id });
    if (message.kind === 'pong') {
      var pongs = self.pongs;
      self.pongs = [];
      return pongs.forEach(function (f) { f(); });
    }
    if (message.kind === 'reply') {
      var callback = self.pending[message.id];
      delete self.pending[message.id];
      // The real loader swallows what a reply callback throws; the Auth SDK's
      // web-storage check throws after it has called back.
      try {
        if (callback) callback(message.responses);
      } catch (ignored) {}
      return;
    }
    if (message.kind === 'send') {
      var handler = self.handlers[message.name];
      if (!handler) {
        (self.queued[message.name] = self.queued[message.name] || []).push(message);
        return;
      }
      Promise.resolve()
        .then(function () { return handler(message.data); })
        .then(function (response) { self.post({ kind: 'reply', id: message.id, responses: [response] }); },
              function () { self.post({ kind: 'reply', id: message.id, responses: [] }); });
    }
  };
  Channel.prototype.register = function (name, handler) {
    this.handlers[name] = handler;
    var queued = this.queued[name] || [];
    delete this.queued[name];
    for (var i = 0; i < queued.length; i++) this.receive(queued[i]);
  };
  Channel.prototype.send = function (name, data, callback) {
    var id = ++serial + ':' + Math.random();
    if (callback) this.pending[id] = callback;
    this.post({ kind: 'send', name: name, data: data, id: id });
  };
  // Resolves once the other end answers; the other end may still be loading.
  Channel.prototype.ping = function (callback) {
    var self = this;
    return new Promise(function (resolve) {
      var timer = setInterval(function () { self.post({ kind: 'ping', id: ++serial }); }, 50);
      self.pongs.push(function () {
        clearInterval(timer);
        if (callback) callback();
        resolve();
      });
      self.post({ kind: 'ping', id: ++serial });
    });
  };

  var channels = [];
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || !data[TAG]) return;
    for (var i = 0; i < channels.length; i++) {
      if (channels[i].isPeer(event.source)) return channels[i].receive(data);
    }
  });

  var parentChannel = null;
  if (window.parent !== window) {
    // Answer pings from the embedding page from the start, before anyone here
    // asks for the parent iframe.
    parentChannel = new Channel(window.parent, function (source) { return source === window.parent; });
    channels.push(parentChannel);
  }

  function IframeHandle(element) {
    var channel = new Channel(function () { return element.contentWindow; },
                              function (source) { return source === element.contentWindow; });
    channels.push(channel);
    this.element = element;
    this.channel = channel;
  }
  IframeHandle.prototype.restyle = function () { return Promise.resolve(); };
  IframeHandle.prototype.ping = function (callback) { return this.channel.ping(callback); };
  IframeHandle.prototype.register = function (name, handler) { this.channel.register(name, handler); };
  IframeHandle.prototype.send = function (name, data, callback) { this.channel.send(name, data, callback); };
  IframeHandle.prototype.getIframeEl = function () { return this.element; };

  var context = {
    open: function (options, onOpened) {
      var element = document.createElement('iframe');
      var attributes = options.attributes || {};
      Object.keys(attributes).forEach(function (name) {
        if (name === 'style') {
          Object.keys(attributes.style).forEach(function (key) { element.style[key] = attributes.style[key]; });
        } else {
          element.setAttribute(name, attributes[name]);
        }
      });
      element.src = options.url;
      (options.where || document.body).appendChild(element);
      var handle = new IframeHandle(element);
      return Promise.resolve(onOpened ? onOpened(handle) : handle);
    },
    getParentIframe: function () {
      return {
        register: function (name, handler) { parentChannel.register(name, handler); },
        send: function (name, data, callback) { parentChannel.send(name, data, callback); },
        ping: function (callback) { return parentChannel.ping(callback); },
      };
    },
  };

  window.gapi = window.gapi || {};
  window.gapi.iframes = {
    CROSS_ORIGIN_IFRAMES_FILTER: FILTER,
    SAME_ORIGIN_IFRAMES_FILTER: FILTER,
    Iframe: IframeHandle,
    getContext: function () { return context; },
  };
  window.gapi.load = function (features, options) {
    var callback = typeof options === 'function' ? options : options && options.callback;
    setTimeout(function () { if (callback) callback(); }, 0);
  };

  // Like the real loader: call the function named by ?onload=, or gapi_onload.
  var script = document.currentScript;
  var onload = script ? new URL(script.src).searchParams.get('onload') : null;
  setTimeout(function () {
    if (onload && typeof window[onload] === 'function') window[onload]();
    else if (typeof window.gapi_onload === 'function') window.gapi_onload();
  }, 0);
})();
