// Runs the page-side bridge script in Node with a minimal page (window, document, navigator) and
// checks what it does: the queue and its drain, the navigation signal, callbacks, casts and
// document events. Skipped where Node is not installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/container/NodeScript.h"

namespace portico::container {
namespace {

using testing::bridgeScript;
using testing::findNode;
using testing::kNodePage;
using testing::runNode;

// Joins a page stub, the bridge script and a test script into one Node program, then compares the
// whole text it prints with an expected transcript, so order counts as much as content. The test
// script acts as both sides: it makes calls as a page would, and reads the queue, sets the
// flushing flag and delivers results as the container would. Lines pushed to out record each step,
// and done() ends the run. The tests differ mainly in which post handlers the page offers before
// or after the bridge loads, and in how answers come back.
TEST(PorticoJsBehaviourTest, QueueCallbacksCastsAndEvents) {
  std::optional<std::filesystem::path> node = findNode();
  // GTEST_SKIP returns from the test body, so the dereference of node further down is reached only
  // when a path was found.
  if (!node) GTEST_SKIP() << "Node is not installed";

  const std::string bridge = bridgeScript();
  // Without this check a bridge script that could not be read would show up only as a confusing
  // failure inside Node.
  ASSERT_FALSE(bridge.empty());

  // The order of the parts matters: the bridge runs against the objects the page part sets up, and
  // the test script needs window.Portico from the bridge. The answers to id1 walk through the
  // cases: status 1 with keepCallback true calls success and keeps the entry, status 0 calls
  // nothing, the error calls fail and drops the entry, and the late success then finds none.
  std::string script = std::string(kNodePage) + bridge + R"JS(
const P = window.Portico;
const seen = [];
// Two calls before the container drains: one signal.
const id1 = P.exec('com.portico.echo', 'echo', ['a'], { k: 1 }, (m) => seen.push('ok1 ' + JSON.stringify(m)),
                   (m) => seen.push('fail1 ' + m));
const id2 = P.exec('com.portico.echo', 'echo', [], null, (m) => seen.push('ok2 ' + JSON.stringify(m)));
out.push('ids ' + id1 + ' ' + id2);
const queue = JSON.parse(P.getAndClearQueuedCommands());
out.push('queued ' + queue.length + ' ' + queue[0]);
out.push('empty ' + P.getAndClearQueuedCommands());
// While the container drains, a new call is queued without a signal; if the drain ends before
// reading it, clearing the flag signals again so the call is not stranded.
P.commandQueueFlushing = true;
P.exec('com.portico.echo', 'echo', [], {});
out.push('flushing ' + P.commandQueueFlushing);
P.commandQueueFlushing = false;
out.push('during drain ' + JSON.parse(P.getAndClearQueuedCommands()).length);
// Answers: kept callback, then a final error; later answers find nothing.
P.callbackSuccess(id1, { status: 1, message: { v: 3 }, keepCallback: true });
P.callbackSuccess(id1, { status: 0, message: null, keepCallback: true });
P.callbackError(id1, { status: 9, message: 'bad', keepCallback: false });
P.callbackSuccess(id1, { status: 1, message: 'late', keepCallback: false });
// A cast result as the native side writes it.
var temp = window.localFileSystem._castError({ status: 1, message: 5, keepCallback: false });
P.callbackSuccess(id2, temp);
out.push('seen ' + seen.join(' | '));
out.push('pending ' + Object.keys(P.callbacks).length);
P.fireDocumentEvent('resume');
window.handleOpenURL('peer://x');
out.push('events ' + events.join(','));
done();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  // An assertion rather than an expectation, because the comparison below dereferences output and
  // must not run without it.
  ASSERT_TRUE(output.has_value()) << "node failed";
  // Two navigations are expected for three calls: one for the first two together, and one when the
  // flag is cleared with the third still queued. Each queue element is itself JSON text, with the
  // callback id put ahead of the page's own arguments, so 'a' is at index 1. The third call passes
  // no callbacks and leaves no entry, so pending is 0 once id1 and id2 are finished. _castError
  // turns the message 5 into an object with code 5.
  EXPECT_EQ(*output,
            "navigate portico://ready\n"
            "ids com.portico.echo1 com.portico.echo2\n"
            "queued 2 {\"className\":\"com.portico.echo\",\"methodName\":\"echo\","
            "\"arguments\":[\"com.portico.echo1\",\"a\"],\"options\":{\"k\":1}}\n"
            "empty []\n"
            "flushing true\n"
            "navigate portico://ready\n"
            "during drain 1\n"
            "seen ok1 {\"v\":3} | fail1 bad | ok2 {\"code\":5}\n"
            "pending 0\n"
            "events resume,openurl peer://x\n"
            "hrefs 2\n");
}

// Checks the batching and numbering of posted calls. Posting is put off to a microtask, so each
// await null in the script is the point where a pending post can happen; without these waits the
// lines would come out in another order. The handlers read arguments[1] because index 0 is taken
// even when a call has no callbacks.
TEST(PorticoJsBehaviourTest, PostsTheQueueWhereThePostFunctionIsOffered) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // The post function is put in place between the page and the bridge, so it is there from the
  // first call on. Handing the same object to both handler names makes the transcript independent
  // of which one the bridge picks.
  std::string script = std::string(kNodePage) + R"JS(
// Both handlers take the queue alike (the page may evaluate text: it posts to the answering one).
const posted = { postMessage: (text) => {
  // The number of the first call, then the calls, a line each.
  const [first, ...calls] = text.split('\n');
  out.push('posted ' + first + ': ' + calls.map((c) => JSON.parse(c).arguments[1]).join(','));
} };
window.porticoPostMessage = offer({ portico: posted, porticoAnswering: posted });
)JS" + bridgeScript() + R"JS(
const P = window.Portico;
(async () => {
  // The calls of one turn travel in one message, after the turn.
  P.exec('s', 'a', [1], {});
  P.exec('s', 'a', [2], {});
  out.push('queued');
  await null;
  // While the container runs them, new calls wait; clearing the flag posts them.
  P.commandQueueFlushing = true;
  P.exec('s', 'a', [3], {});
  await null;
  out.push('flushing');
  P.commandQueueFlushing = false;
  await null;
  // A drain that reads the queue first leaves nothing to post.
  P.exec('s', 'a', [4], {});
  out.push('read ' + JSON.parse(P.getAndClearQueuedCommands()).length);
  await null;
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // The line "queued" precedes the first post because exec only schedules it. Calls 1 and 2 share
  // a message headed by 1, so the next message starts at 3. Call 3 is held while the flag is true,
  // which puts "flushing" before its post. Call 4 is taken by the read in the same turn, so the
  // post scheduled for it finds an empty queue and sends nothing. No navigation happens while a
  // post function is offered.
  EXPECT_EQ(*output,
            "queued\n"
            "posted 1: 1,2\n"
            "flushing\n"
            "posted 3: 3\n"
            "read 1\n"
            "hrefs 0\n");
}

// A read of the queue empties nothing: the container may have given up waiting for its answer.
// The page keeps each call until the container says it took it; a drain that ends with calls
// still kept is signalled again, whether or not its reads reached the page. Calls are numbered
// from 1, and a call keeps its number whichever way it is handed over.
TEST(PorticoJsBehaviourTest, TheQueueKeepsItsCallsUntilTheContainerTookThem) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // The number given to queuedCommandsTaken is that of the last call taken, not a count. With a, b
  // and c numbered 1 to 3, taking 2 leaves c; repeating 2 or going back to 1 changes nothing,
  // where a count would have removed c as well. The indented JSON.stringify matters because read()
  // parses each line by itself, and a call spread over several lines would make JSON.parse throw.
  std::string script = std::string(kNodePage) + bridgeScript() + R"JS(
const P = window.Portico;
// A call a line, after the number of the first.
const read = () => P.readQueuedCommands().split('\n').map(
    (c, i) => i === 0 ? c + ':' : JSON.parse(c).arguments[1]).join(' ');
P.exec('s', 'a', ['a'], {});
// A page's own JSON.stringify that breaks its text into lines still queues one call a line.
const stringify = JSON.stringify;
JSON.stringify = (value) => stringify(value, null, 2);
P.exec('s', 'a', ['b'], {});
JSON.stringify = stringify;
// A read whose answer the container never got, then one it got: both see every call.
P.commandQueueFlushing = true;
out.push('read ' + read());
out.push('read ' + read());
// The drain ended without taking anything: the page signals again.
P.commandQueueFlushing = false;
P.commandQueueFlushing = true;
out.push('read ' + read());
P.exec('s', 'a', ['c'], {});
P.queuedCommandsTaken(2);
out.push('after taking 2 ' + read());
P.queuedCommandsTaken(2);
P.queuedCommandsTaken(1);
out.push('taken again ' + read());
P.queuedCommandsTaken(3);
out.push('after taking 3 [' + P.readQueuedCommands() + ']');
P.commandQueueFlushing = false;
// The next call signals at once; a drain whose reads never reached the page (it was busy) and
// ends finds it kept and signals again.
P.exec('s', 'a', ['d'], {});
P.commandQueueFlushing = true;
P.commandQueueFlushing = false;
P.commandQueueFlushing = true;
out.push('read ' + read());
// A call read and not yet taken keeps its number when it is posted: the container, which took
// it with the read, knows it.
const posted = { postMessage: (text) => {
  const [first, ...calls] = text.split('\n');
  out.push('posted ' + first + ': ' + calls.map((c) => JSON.parse(c).methodName).join(' '));
} };
window.porticoPostMessage = offer({ portico: posted, porticoAnswering: posted });
P.queuedCommandsTaken(3);
P.commandQueueFlushing = false;
P.exec('s', 'e', [], {});
(async () => {
  await null;
  out.push('kept [' + P.readQueuedCommands() + ']');
  // A page's own read takes the calls; the numbers go on after them.
  P.exec('s', 'f', [], {});
  P.exec('s', 'g', [], {});
  out.push('own read ' + JSON.parse(P.getAndClearQueuedCommands()).length);
  await null;
  P.exec('s', 'h', [], {});
  await null;
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // An empty queue reads as [] with no number line, which the script's own brackets turn into
  // [[]]. Clearing the flag on that empty queue does not signal, so the two adjacent navigations
  // both belong to d: one when it is queued, one when the drain ends with it still kept. Posting,
  // unlike reading, removes calls: d and e go out as 4 and 5 and nothing is kept. f and g use up 6
  // and 7, so h is posted as 8.
  EXPECT_EQ(*output,
            "navigate portico://ready\n"
            "read 1: a b\n"
            "read 1: a b\n"
            "navigate portico://ready\n"
            "read 1: a b\n"
            "after taking 2 3: c\n"
            "taken again 3: c\n"
            "after taking 3 [[]]\n"
            "navigate portico://ready\n"
            "navigate portico://ready\n"
            "read 4: d\n"
            "posted 4: a e\n"
            "kept [[]]\n"
            "own read 2\n"
            "posted 8: h\n"
            "hrefs 4\n");
}

// The answering handler's answers bring the container's scripts (the JSON text of their list): they
// run in the global scope, in the order the answers came, one that throws or does not parse
// stopping no other. A list the container hands to the page's runner runs the same way.
TEST(PorticoJsBehaviourTest, RunsTheScriptsTheContainerAnswersWith) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // ran is set on globalThis because the answered scripts run in the global scope and could not
  // see a local constant. The timer wait after each exec gives every call its own message and so
  // its own entry of answers. The third answer uses var so that the global scope shows: declared
  // is later read back through globalThis.
  std::string script = std::string(kNodePage) + R"JS(
globalThis.ran = [];
const answers = [
  JSON.stringify(['ran.push("a1")', 'throw new Error("thrown")', 'ran.push("a2"', 'ran.push("a3")']),
  null,
  JSON.stringify(['var declared = "b"; ran.push(declared)']),
];
let posts = 0;
window.porticoPostMessage = offer({
  portico: { postMessage: () => out.push('posted to the other handler') },
  porticoAnswering: { postMessage: (text) => {
    // The number of the first call, then the calls, a line each.
    out.push('posted ' + (text.split('\n').length - 1));
    return Promise.resolve(answers[posts++]);
  } },
});
)JS" + bridgeScript() + R"JS(
const P = window.Portico;
(async () => {
  for (let i = 0; i < 3; i++) {
    P.exec('s', 'a', [i], {});
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  window.porticoRunScripts(JSON.stringify(['ran.push("c1")', 'ran.push(', 'ran.push("c2")']));
  out.push('ran ' + ran.join(',') + ' ' + globalThis.declared);
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // The first answer holds four scripts, of which the second throws and the third does not parse,
  // leaving a1 and a3. The null answer to the second post runs nothing, and the third adds b. The
  // runner's list skips its broken middle script in the same way, giving c1 and c2. No line comes
  // from the other handler, so the answering one is preferred when both are offered and the page
  // can evaluate text.
  EXPECT_EQ(*output,
            "posted 1\n"
            "posted 1\n"
            "posted 1\n"
            "ran a1,a3,b,c1,c2 b\n"
            "hrefs 0\n");
}

// The answers' callback scripts and flags are run without eval where their text allows it; what
// the page's callbacks see must be what evaluating each script would give them, for the texts
// the plug-ins write and for look-alikes that are not theirs.
TEST(PorticoJsBehaviourTest, AnswersToCallsRunAsTheirEvaluationWould) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // The case that sets commandQueueFlushing must stay last, since a true flag would hold back the
  // calls of a case after it; run() clears it before the second way starts. In the answered way
  // the case's call and the ping leave in one message, so one answer is used per case. describe()
  // tells apart what JSON.stringify hides: it prints -0 as such, and reads message.p to show an
  // inherited property, which "__proto__" gives when evaluated but not when parsed as JSON.
  std::string script = std::string(kNodePage) + R"JS(
const answers = [];
window.porticoPostMessage = offer({
  porticoAnswering: { postMessage: () => Promise.resolve(answers.shift() || null) },
});
)JS" + bridgeScript() + R"JS(
const P = window.Portico;
globalThis.Portico = P;
const cases = [
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}',{"status":1,"message":{"v":[1,"a',b"]},"keepCallback":true});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}',{"status":0,"message":null,"keepCallback":true});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackError('${id}',{"status":9,"message":"\\'\u2028","keepCallback":false});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}',{"status":1,"message":{"__proto__":{"p":1}},"keepCallback":false});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}',{status:1,message:-0,keepCallback:false});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}',{"status":1,"message":"first","keepCallback":true});Portico.callbackSuccess('${id}',{"status":1,"message":"second"});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackSuccess('${id}\\'',{"status":1,"message":"escaped id"});; }, 0);`,
  (id) => `setTimeout(function() { Portico.callbackOther('${id}',{"status":1});; }, 0);`,
  () => 'Portico.commandQueueFlushing = true',
];
function describe(message) {
  if (message === null || typeof message !== 'object') {
    return Object.is(message, -0) ? '-0' : JSON.stringify(message);
  }
  return JSON.stringify(message) + ' own ' + Object.keys(message).join('+') + ' p ' + message.p;
}
Portico.callbackOther = () => out.push('other');
const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
// Each case once answered to a call, once evaluated; both print what the page saw.
async function run(way) {
  for (const make of cases) {
    const seen = [];
    const remember = (kind) => (message) => seen.push(kind + ' ' + describe(message));
    const id = P.exec('s', 'a', [], {}, remember('ok'), remember('fail'));
    P.callbacks[id + "'"] = { success: remember('escaped ok') };
    const text = make(id);
    if (way === 'answered') {
      answers.push(JSON.stringify([text]));
      P.exec('s', 'ping', [], {});
    } else {
      (0, eval)(text);
    }
    // The answer is posted and run in this turn's microtasks, which start the callback's timer
    // before the second of these turns is started.
    await turn();
    await turn();
    out.push(way + ' ' + seen.join(' | ') + ' flushing ' + P.commandQueueFlushing);
    delete P.callbacks[id];
    delete P.callbacks[id + "'"];
  }
  P.commandQueueFlushing = false;
  await turn();
  await turn();
  answers.length = 0;
}
(async () => {
  await run('answered');
  await run('evaluated');
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // An id or a JSON text that eval alone reads (an escape JSON lacks, "__proto__", a bare key,
  // two calls in one script) is left to eval.
  const std::string seen[] = {
      "ok {\"v\":[1,\"a',b\"]} own v p undefined flushing false",
      " flushing false",
      "fail \"'\u2028\" flushing false",
      "ok {} own  p 1 flushing false",
      "ok -0 flushing false",
      "ok \"first\" | ok \"second\" flushing false",
      "escaped ok \"escaped id\" flushing false",
      "",
      " flushing true",
  };
  std::string expected;
  // Both ways are held to the same list, which is the point of the test: a shortcut in the bridge
  // that changed what a callback sees would differ from the evaluated half.
  for (std::string way : {"answered", "evaluated"}) {
    for (const std::string& line : seen) {
      // callbackOther pushes "other" straight to out while run() is still waiting, so that line
      // comes before the case's own line, which has seen nothing. The two spaces after the way are
      // the separator and the start of " flushing" with no callback text between them.
      expected += line.empty() ? "other\n" + way + "  flushing false\n" : way + " " + line + "\n";
    }
  }
  expected += "hrefs 0\n";
  EXPECT_EQ(*output, expected);
}

// Portico.callbacks shows the page the calls still waiting for an answer, and what a page does
// to it counts: an entry it deletes is never called, one it adds or defines is answered.
TEST(PorticoJsBehaviourTest, PagesSeeAndChangeThePendingCallbacks) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // The third call has no callbacks and is there to show that it gets no entry. The added and
  // defined entries have only one function each, success or fail, and are answered through that
  // one.
  std::string script = std::string(kNodePage) + bridgeScript() + R"JS(
const P = window.Portico;
const seen = (name) => (message) => out.push(name + ' ' + message);
const kept = P.exec('s', 'a', [], {}, seen('kept'));
const dropped = P.exec('s', 'a', [], {}, seen('dropped'));
P.exec('s', 'a', [], {});
const entry = Object.getOwnPropertyDescriptor(P.callbacks, kept);
out.push('pending ' + Object.keys(P.callbacks).join(',') + ' ' + (dropped in P.callbacks) + ' ' +
         typeof P.callbacks[kept].success + ' ' + entry.enumerable + ' ' + JSON.stringify(P.callbacks));
delete P.callbacks[dropped];
P.callbacks.added = { success: seen('added') };
Object.defineProperty(P.callbacks, 'defined',
                      { value: { fail: seen('defined') }, enumerable: true, configurable: true });
out.push('changed ' + Object.keys(P.callbacks).join(',') + ' ' + (dropped in P.callbacks));
for (const id of [kept, dropped, 'added']) P.callbackSuccess(id, { status: 1, message: id });
P.callbackError('defined', { status: 9, message: 'no' });
out.push('left ' + Object.keys(P.callbacks).length + ' ' + P.callbacks[kept]);
done();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // Entries print as {} because JSON.stringify drops functions, while the keys still show s1 and
  // s2. After the changes s2 is gone, so its answer prints nothing between "kept s1" and "added
  // added". The results carry no keepCallback, so an answered entry is removed, the page's own
  // included, and none is left.
  EXPECT_EQ(*output,
            "navigate portico://ready\n"
            "pending s1,s2 true function true {\"s1\":{},\"s2\":{}}\n"
            "changed s1,added,defined false\n"
            "kept s1\n"
            "added added\n"
            "defined no\n"
            "left 0 undefined\n"
            "hrefs 1\n");
}

// The answers' timers go through the setTimeout the page has when they come: the platform's, or
// one the page put in its place that passes no arguments on; either way each callback gets its
// own call's id and result, in the order the answers came.
TEST(PorticoJsBehaviourTest, AnswersToCallsRunThroughThePagesSetTimeout) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // platformTimeout is saved before the page's version replaces setTimeout, so the test's own
  // waits do not print "page timer". The replacement takes only fn and ms: a timer that relied on
  // extra arguments for the id and result would lose them. The first answer names b before a, so
  // delivery by call order rather than answer order would show.
  std::string script = std::string(kNodePage) + R"JS(
const answers = [];
window.porticoPostMessage = offer({
  porticoAnswering: { postMessage: () => Promise.resolve(answers.shift() || null) },
});
)JS" + bridgeScript() + R"JS(
const P = window.Portico;
const platformTimeout = setTimeout;
const turn = () => new Promise((resolve) => platformTimeout(resolve, 0));
const answer = (id, kind, message) => `setTimeout(function() { Portico.callback${kind}('${id}',` +
    `{"status":1,"message":${JSON.stringify(message)},"keepCallback":false});; }, 0);`;
async function run(way) {
  const seen = [];
  const ids = ['a', 'b', 'c'].map((m) => P.exec('s', 'a', [], {}, (v) => seen.push(m + '=' + v),
                                                (v) => seen.push(m + '!' + v)));
  answers.push(JSON.stringify([answer(ids[1], 'Success', 'two'), answer(ids[0], 'Error', 'one')]),
               JSON.stringify([answer(ids[2], 'Success', 'three')]));
  P.exec('s', 'ping', [], {});
  await turn();
  P.exec('s', 'ping', [], {});
  await turn();
  await turn();
  out.push(way + ' ' + seen.join(' ') + ' pending ' + Object.keys(P.callbacks).length);
}
(async () => {
  await run('platform');
  globalThis.setTimeout = (fn, ms) => {
    out.push('page timer');
    return platformTimeout(fn, ms);
  };
  await run('page');
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // In seen, = marks a success and ! an error, so a!one came through callbackError although its
  // status is 1. The three "page timer" lines are one for each answered script: two from the first
  // answer and one from the second.
  EXPECT_EQ(*output,
            "platform b=two a!one c=three pending 0\n"
            "page timer\n"
            "page timer\n"
            "page timer\n"
            "page b=two a!one c=three pending 0\n"
            "hrefs 0\n");
}

// A page that may not evaluate text (its content security policy forbids it) could not run the
// answers' scripts: it posts to the handler whose answers the container evaluates, or, without a
// post function, navigates.
TEST(PorticoJsBehaviourTest, APageThatMayNotEvaluateTextPostsWhereItIsNotAnswered) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  // eval is replaced before the bridge loads, so the refusal is in force whenever the bridge tries
  // it. The post function is deleted only in a timer, because the first call is posted after its
  // turn; deleting it at once would take it away before that post. The second call then shows that
  // the bridge looks the function up anew instead of remembering it.
  std::string script = std::string(kNodePage) + R"JS(
global.eval = () => { throw new EvalError('refused'); };
const answering = { postMessage: () => {
  out.push('posted to the answering handler');
  return Promise.resolve(JSON.stringify(['out.push("ran")']));
} };
window.porticoPostMessage = offer({
  porticoAnswering: answering,
  portico: { postMessage: () => out.push('posted') },
});
)JS" + bridgeScript() + R"JS(
window.Portico.exec('s', 'a', [1], {});
setTimeout(() => {
  delete window.porticoPostMessage;
  window.Portico.exec('s', 'a', [2], {});
  setTimeout(done, 0);
}, 0);
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // Any use of the answering handler would add its own line here. The single navigation belongs to
  // the second call, made once no post function is left.
  EXPECT_EQ(*output, "posted\nnavigate portico://ready\nhrefs 1\n");
}

}  // namespace
}  // namespace portico::container
