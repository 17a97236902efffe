/*
 * The page side of the Portico bridge.
 *
 * A page calls a native plug-in with Portico.exec(service, action, args, options, success, fail).
 * The call is queued as a JSON text, numbered (from 1 in each document), and the page navigates to
 * "portico://ready"; the container refuses that navigation, sets Portico.commandQueueFlushing,
 * reads the queue with Portico.readQueuedCommands() and answers each call later with
 * Portico.callbackSuccess(callbackId, result) or Portico.callbackError(callbackId, result), where
 * result is {status, message, keepCallback}. A result may first pass through a cast function that
 * the plug-in names; the cast gets the whole result object and returns the one the callback sees.
 *
 * A read empties nothing: the container may give up waiting for its answer (a page busy for more
 * than a second), and the calls must then still be there. The page keeps every call until the
 * container says it has taken it, with Portico.queuedCommandsTaken(number), which it hands over
 * before its next read and before the flag's end; a flag that ends with calls still kept signals
 * again. The numbers let the container take each call once, whichever way it reached it.
 *
 * Where the web view offers the page the function porticoPostMessage(handler, text), which posts
 * as this document and no other, the page posts the queue's text with it to the handler "portico"
 * instead of navigating (the calls of one turn in one message), and the container runs them with
 * Portico.commandQueueFlushing set in the same way. Where the page may evaluate text, it posts to
 * the handler "porticoAnswering" instead: the promise the post returns brings the container's
 * scripts of that moment for this document (the flag's changes, the answers to the calls), which
 * the page runs in order. The page's message handlers themselves (window.webkit.messageHandlers)
 * are not used: a post through them does not say which document posted, and the container
 * refuses it.
 *
 * In a frame inside the page, the page posts the queue with porticoPostFrameMessage, which the
 * container defines there, and the answers to the frame's calls run in that frame. A frame the
 * container offers no way to post (one of an opaque origin: sandboxed without allow-same-origin)
 * has no bridge: each of its calls fails at once, and nothing is signalled.
 *
 * Every name the native side calls or assigns is defined below with a plain assignment
 * "<name> = ", so that pages and tests can find it.
 */
(function (window, document, navigator) {
  'use strict';

  if (window.Portico && window.Portico.exec) {
    return; // loaded twice
  }

  var Portico = window.Portico = window.Portico || {};

  // ---- Globals the container assigns when a page has loaded.
  Portico.sessionKey = Portico.sessionKey || '';
  window.DeviceInfo = window.DeviceInfo || {};
  window.Settings = window.Settings || {};
  window.invokeString = window.invokeString || null;

  // ---- Status codes of results.
  Portico.callbackStatus = {
    NO_RESULT: 0,
    OK: 1,
    CLASS_NOT_FOUND_EXCEPTION: 2,
    ILLEGAL_ACCESS_EXCEPTION: 3,
    INSTANTIATION_EXCEPTION: 4,
    MALFORMED_URL_EXCEPTION: 5,
    IO_EXCEPTION: 6,
    INVALID_ACTION: 7,
    JSON_EXCEPTION: 8,
    ERROR: 9
  };

  // ---- The command queue: the texts of the calls the container has not taken yet, oldest first.
  // queue[0] is the call numbered firstNumber, and the others follow it in order.
  var queue = [];
  var firstNumber = 1;
  var signalPending = false;
  var callbackSerial = 0;

  // Pending callbacks by callback id: {success, fail}. They are kept in a Map: an object that
  // gains and loses a key for every call keeps memory of every key it has had. Pages see them
  // as the object Portico.callbacks, which reads, writes and deletes the Map.
  var pending = new Map();
  function pendingEntry(value) {
    return { value: value, writable: true, enumerable: true, configurable: true };
  }
  Portico.callbacks = new Proxy({}, {
    get: function (target, key) {
      return typeof key === 'string' && pending.has(key) ? pending.get(key) : target[key];
    },
    set: function (target, key, value) {
      if (typeof key !== 'string') {
        target[key] = value;
      } else {
        pending.set(key, value);
      }
      return true;
    },
    has: function (target, key) {
      return (typeof key === 'string' && pending.has(key)) || key in target;
    },
    deleteProperty: function (target, key) {
      if (typeof key === 'string') {
        pending.delete(key);
      }
      return delete target[key];
    },
    ownKeys: function (target) {
      return Array.from(pending.keys()).concat(Reflect.ownKeys(target));
    },
    getOwnPropertyDescriptor: function (target, key) {
      if (typeof key === 'string' && pending.has(key)) {
        return pendingEntry(pending.get(key));
      }
      return Reflect.getOwnPropertyDescriptor(target, key);
    },
    defineProperty: function (target, key, descriptor) {
      if (typeof key === 'string' && 'value' in descriptor && descriptor.configurable !== false) {
        pending.set(key, descriptor.value);
        return true;
      }
      return Reflect.defineProperty(target, key, descriptor);
    }
  });

  // True while the container drains the queue; calls queued meanwhile are drained by the same
  // drain, so no new signal is needed. The page runs apart from the container, so a call can be
  // queued after the drain's last read but before the drain ends, and a read may have been given
  // up on: clearing the flag with calls still kept signals again (the signal that started the drain
  // has been served), or they would wait for the next call.
  var flushing = false;
  Object.defineProperty(Portico, 'commandQueueFlushing', {
    configurable: true,
    enumerable: true,
    get: function () { return flushing; },
    set: function (value) {
      var ended = flushing && !value;
      flushing = !!value;
      if (ended) {
        signalPending = false;
      }
      if (!flushing && queue.length > 0) {
        signalNative();
      }
    }
  });
  Portico.commandQueueFlushing = false;

  // Runs a script text as the container's evaluations run: in the global scope (an indirect
  // eval).
  var globalEval = eval;
  // Whether the page may evaluate text (a content security policy may forbid it).
  var evaluates;
  function mayEvaluate() {
    if (evaluates === undefined) {
      try {
        evaluates = globalEval('true') === true;
      } catch (e) {
        evaluates = false;
      }
    }
    return evaluates;
  }

  // The way the container offers this document to post its queue, if any: the frame's own in a
  // frame inside the page, the page's post function in the page's document.
  function queueHandler() {
    if (typeof postFrameMessage === 'function') {
      return frameHandler;
    }
    if (typeof window.porticoPostMessage === 'function') {
      return pageHandler;
    }
    return null;
  }

  // In a frame inside the page, the container offers the frame's own way to post to a handler,
  // porticoPostFrameMessage(name, text) (the page's handlers would have the answers run in the
  // page's main frame): the answers to the frame's calls run in the frame, as evaluations. It is
  // taken before the page's scripts could replace it.
  var postFrameMessage = window.porticoPostFrameMessage;
  var frameHandler = {
    postMessage: function (text) {
      postFrameMessage('portico', text);
    }
  };

  // In the page's document, the container offers porticoPostMessage(name, text), fixed before
  // any script of the page runs, which posts to its message handler `name` as this document: to
  // the one that answers with the container's scripts where the page may run them, else to the one
  // whose answers the container evaluates.
  var pageHandler = {
    postMessage: function (text) {
      return window.porticoPostMessage(mayEvaluate() ? 'porticoAnswering' : 'portico', text);
    }
  };

  // The answering handler answers a posted queue with the container's scripts of that moment
  // (the answers to the calls, the flag's changes), the JSON text of the array of their texts, or
  // with nothing. They run in order, each on its own, as if the container had evaluated them; the
  // answers to later posts run after them.
  function runAnswer(answer) {
    if (!answer) {
      return;
    }
    var scripts;
    try {
      scripts = JSON.parse(answer);
    } catch (e) {
      return;
    }
    for (var i = 0; i < scripts.length; i++) {
      try {
        if (!runKnownScript(scripts[i])) {
          globalEval(scripts[i]);
        }
      } catch (e) {
        // A script that fails stops no other, as with the container's evaluations.
      }
    }
  }

  // The container may hand this document's later scripts over in the same way, as a list to run
  // (the JSON text of the array of their texts), rather than as texts to evaluate.
  window.porticoRunScripts = function (list) {
    runAnswer(list);
  };

  // Most of an answer's scripts have one of a few shapes: the drain's flag and a plug-in's
  // answer to a call, "setTimeout(function() { Portico.callbackSuccess('<id>',<JSON>);; }, 0);"
  // (or callbackError). Each call's answer is a new text, which the engine would compile anew
  // and keep compiled for a while; these are run here as they would run, their JSON read by
  // JSON.parse. Anything else (an id or a JSON text that needs more than that) is left to eval.
  var flagOn = 'Portico.commandQueueFlushing = true';
  var flagOff = 'Portico.commandQueueFlushing = false';
  var answerHead = 'setTimeout(function() { Portico.callback';
  var answerTail = ');; }, 0);';
  var successKind = "Success('";
  var errorKind = "Error('";
  // The texts are only compared and cut, never used as keys: a key would be interned, each
  // answer's text once more.
  function runKnownScript(text) {
    if (text === flagOn || text === flagOff) {
      window.Portico.commandQueueFlushing = text === flagOn;
      return true;
    }
    var end = text.length - answerTail.length;
    if (end <= answerHead.length || !text.startsWith(answerHead) || !text.endsWith(answerTail)) {
      return false;
    }
    var at = answerHead.length;
    var callback;
    if (text.startsWith(successKind, at)) {
      callback = 'callbackSuccess';
      at += successKind.length;
    } else if (text.startsWith(errorKind, at)) {
      callback = 'callbackError';
      at += errorKind.length;
    } else {
      return false;
    }
    // An id that needed escapes is left to eval; any other ends at the first quote.
    var close = text.indexOf("'", at);
    if (close < 0 || close > end || text.charAt(close + 1) !== ',' ||
        text.lastIndexOf('\\', close) >= at) {
      return false;
    }
    // "__proto__" is the one key an object literal reads otherwise than JSON.parse does.
    if (text.indexOf('__proto__', close) !== -1) {
      return false;
    }
    var result;
    try {
      result = JSON.parse(text.slice(close + 2, end));
    } catch (e) {
      return false;
    }
    var callbackId = text.slice(at, close);
    if (setTimeout === nativeSetTimeout) {
      // One function for every answer, the call's facts its arguments: no closure per call.
      setTimeout(answerCall, 0, callback, callbackId, result);
    } else {
      // A page's own setTimeout may not pass arguments on; it gets what the script would give.
      setTimeout(function () {
        window.Portico[callback](callbackId, result);
      }, 0);
    }
    return true;
  }
  var nativeSetTimeout = setTimeout;
  function answerCall(callback, callbackId, result) {
    window.Portico[callback](callbackId, result);
  }

  // The container never fails a post: a failed answer (the page went away) brings nothing.
  function ignore() {}

  function signalNative() {
    if (Portico.commandQueueFlushing || signalPending) {
      return;
    }
    signalPending = true;
    if (queueHandler()) {
      // The queue itself travels to the container, once the calls made in this turn are in it.
      Promise.resolve().then(postQueue);
      return;
    }
    if (inFrame()) {
      // The container's drain reads the page's queue, never a frame's.
      refuseQueue();
      return;
    }
    // The navigation is refused by the container: it only tells it to drain the queue.
    window.location.href = 'portico://ready';
  }

  // Whether this document shows in a frame inside the page.
  function inFrame() {
    try {
      return window.top !== undefined && window.top !== null && window.top !== window.self;
    } catch (e) {
      return true;
    }
  }

  // Empties the queue: its calls are taken (numbered on from after them). Returns them.
  function dropQueue() {
    var calls = queue;
    firstNumber += queue.length;
    queue = [];
    signalPending = false;
    return calls;
  }

  // Fails every queued call at once: the frame has no bridge.
  function refuseQueue() {
    var calls = dropQueue();
    var result = {
      status: Portico.callbackStatus.ERROR,
      message: 'Portico: this frame has no bridge',
      keepCallback: false
    };
    calls.forEach(function (text) {
      var callbackId;
      try {
        callbackId = JSON.parse(text).arguments[0];
      } catch (e) {
        return;
      }
      setTimeout(function () {
        Portico.callbackError(callbackId, result);
      }, 0);
    });
  }

  function postQueue() {
    // A drain may have read the queue meanwhile.
    if (!signalPending) {
      return;
    }
    var answer = queueHandler().postMessage(takeQueue());
    if (answer && typeof answer.then === 'function') {
      answer.then(runAnswer, ignore);
    }
  }

  // Queues a call of `action` on the plug-in mapped to `service`. The callback id is placed in
  // front of the arguments; `success` and `fail` receive the result's message.
  Portico.exec = function (service, action, args, options, success, fail) {
    var callbackId = service + (++callbackSerial);
    if (typeof success === 'function' || typeof fail === 'function') {
      pending.set(callbackId, { success: success, fail: fail });
    }
    var command = {
      className: service,
      methodName: action,
      arguments: [callbackId].concat(args || []),
      options: options || {}
    };
    // The queue's text holds one call a line (numberedQueue). A JSON text holds a line break only
    // between its parts (a page's own JSON.stringify may indent), where a space means the same.
    var text = String(JSON.stringify(command));
    if (text.indexOf('\n') !== -1) {
      text = text.replace(/\n/g, ' ');
    }
    queue.push(text);
    signalNative();
    return callbackId;
  };

  // The calls kept, as the container reads them: the number of the first call and then the call
  // texts, in order, a line each; "[]" when none is kept. Their texts are copied as they are:
  // written into a JSON text of their own, each would be escaped and read twice.
  function numberedQueue() {
    return queue.length === 0 ? '[]' : firstNumber + '\n' + queue.join('\n');
  }

  // Hands every kept call over with a post, which reaches the container unless the document ends
  // first (and its calls with it): they are taken.
  function takeQueue() {
    var text = numberedQueue();
    dropQueue();
    return text;
  }

  // The container reads the calls kept (see numberedQueue); they stay until it says it took them.
  Portico.readQueuedCommands = function () {
    signalPending = false;
    return numberedQueue();
  };

  // The container has taken the calls numbered up to `number`: they are no longer kept.
  Portico.queuedCommandsTaken = function (number) {
    var taken = Math.min(number - firstNumber + 1, queue.length);
    if (taken > 0) {
      queue.splice(0, taken);
      firstNumber += taken;
    }
  };

  // Returns the queued calls as the JSON text of an array of JSON texts and empties the queue: the
  // caller takes them. For pages that read their own queue; the container reads with
  // readQueuedCommands.
  Portico.getAndClearQueuedCommands = function () {
    return JSON.stringify(dropQueue());
  };

  function finish(callbackId, result, which) {
    var callback = pending.get(callbackId);
    if (!callback) {
      return;
    }
    result = result || {};
    try {
      if (which === 'success') {
        if (result.status !== Portico.callbackStatus.NO_RESULT && callback.success) {
          callback.success(result.message);
        }
      } else if (callback.fail) {
        callback.fail(result.message);
      }
    } catch (e) {
      if (window.console) {
        window.console.log('Portico: error in ' + which + ' callback ' + callbackId + ': ' + e);
      }
    }
    if (!result.keepCallback) {
      pending.delete(callbackId);
    }
  }

  // Answers of the native side: the call's callback id and the (possibly cast) result object.
  Portico.callbackSuccess = function (callbackId, result) {
    finish(callbackId, result, 'success');
  };
  Portico.callbackError = function (callbackId, result) {
    finish(callbackId, result, 'error');
  };

  // Dispatches a document event named `type` ('resume', 'pause', 'online', 'offline', ...).
  Portico.fireDocumentEvent = function (type) {
    var event = document.createEvent('Events');
    event.initEvent(type, false, false);
    document.dispatchEvent(event);
  };

  // Called with the URL text the application was opened with; pages may replace it. The default
  // hands the URL on as an 'openurl' document event with the URL in `event.url`.
  window.handleOpenURL = window.handleOpenURL || function (url) {
    var event = document.createEvent('Events');
    event.initEvent('openurl', false, false);
    event.url = url;
    document.dispatchEvent(event);
  };

  // ---- Names the device plug-ins call. Each state-reporting function also fires a document
  // event so that pages can listen instead of replacing the function.
  function fire(type, detail) {
    var event = document.createEvent('Events');
    event.initEvent(type, false, false);
    event.detail = detail;
    document.dispatchEvent(event);
  }

  function ensure(owner, name) {
    if (!owner[name]) {
      owner[name] = {};
    }
    return owner[name];
  }

  // The result object with its message replaced by `convert(message)`.
  function castMessage(result, convert) {
    var copy = {};
    for (var key in result) {
      if (Object.prototype.hasOwnProperty.call(result, key)) {
        copy[key] = result[key];
      }
    }
    copy.message = convert(result ? result.message : undefined);
    return copy;
  }
  function same(value) {
    return value;
  }

  ensure(ensure(navigator, 'network'), 'connection');
  navigator.network.connection.type = navigator.network.connection.type || 'unknown';

  ensure(navigator, 'accelerometer');
  navigator.accelerometer._onAccelUpdate = function (x, y, z) {
    navigator.accelerometer.lastAcceleration = { x: x, y: y, z: z, timestamp: Date.now() };
    fire('acceleration', navigator.accelerometer.lastAcceleration);
  };

  ensure(navigator, 'geolocation');
  navigator.geolocation.setLocation = function (position) {
    navigator.geolocation.lastPosition = position;
    fire('position', position);
  };
  navigator.geolocation.setError = function (error) {
    navigator.geolocation.lastError = error;
    fire('positionerror', error);
  };

  Portico.Media = Portico.Media || {};
  Portico.Media.onStatus = function (id, msg, value) {
    fire('mediastatus', { id: id, msg: msg, value: value });
  };

  ensure(ensure(navigator, 'device'), 'capture');
  navigator.device.capture.setSupportedModes = function (modes) {
    navigator.device.capture.supportedModes = modes;
  };
  navigator.device.capture._castMediaFile = function (result) {
    return castMessage(result, same);
  };

  ensure(navigator, 'contacts');
  navigator.contacts._findCallback = function (result) {
    return castMessage(result, function (list) {
      return list || [];
    });
  };
  navigator.contacts._contactCallback = function (result) {
    return castMessage(result, same);
  };
  navigator.contacts._errCallback = function (result) {
    return castMessage(result, function (code) {
      return { code: code };
    });
  };

  ensure(window, 'localFileSystem');
  window.localFileSystem._castFS = function (result) {
    return castMessage(result, same);
  };
  window.localFileSystem._castEntry = function (result) {
    return castMessage(result, same);
  };
  window.localFileSystem._castEntries = function (result) {
    return castMessage(result, function (entries) {
      return entries || [];
    });
  };
  window.localFileSystem._castDate = function (result) {
    return castMessage(result, function (message) {
      if (message && message.modificationTime !== undefined) {
        message.lastModifiedDate = new Date(message.modificationTime);
      }
      return message;
    });
  };
  window.localFileSystem._castError = function (result) {
    return castMessage(result, function (code) {
      return (code && typeof code === 'object') ? code : { code: code };
    });
  };

  ensure(navigator, 'fileTransfer');
  navigator.fileTransfer._castUploadResult = function (result) {
    return castMessage(result, same);
  };
  navigator.fileTransfer._castTransferError = function (result) {
    return castMessage(result, function (error) {
      return (error && typeof error === 'object') ? error : { code: error };
    });
  };
})(window, document, navigator);
