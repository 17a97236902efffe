/*
 * Drives the SOAP plug-in from page call to page answer, with real HTTP over loopback. A queued
 * call makes the plug-in build an envelope from the bundle's definitions and post it; the server's
 * handler parses and records that envelope, then returns the scripted reply, which comes back as
 * the answer. The handler and the test bodies share the recorded calls and the reply under one
 * mutex. Each test launches the container before its first call and sets a reply before the call
 * that should receive it.
 */
#include "services/soap/PAWsManager.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Text.h"
#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/fake/FakeProxySettings.h"
#include "services/soap/PAWsInterface.h"
#include "services/soap/SoapPlugins.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::services::soap {
namespace {

using base::Value;
using plugins::testing::Answer;
using plugins::testing::isAnswer;
using portico::testing::LoopbackHttpServer;
using portico::testing::RecordedRequest;
using portico::testing::ScriptedResponse;

// Used both to register the plug-in and to address queued calls, so the two cannot drift apart.
constexpr const char* kService = "com.portico.soap";
constexpr const char* kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// One SOAP call as a server's XML parser reads it.
struct SoapCall {
  // Stricter than XML well-formedness: it also needs a SOAP Envelope holding exactly a Header and
  // then a Body, with one request element inside. Two requests in the Body leave it false.
  bool wellFormed = false;
  std::string requestName;                                      // local name of the body's element
  std::string requestNamespace;                                 // its namespace URI
  std::vector<std::pair<std::string, std::string>> parameters;  // local name, text
  std::string parameterNamespace;  // the namespace URI of the parameters (the last one's)
  // True only when Header has no child nodes at all; even whitespace between its tags would make
  // it false.
  bool headerEmpty = false;
};

// libxml2 hands out null for absent strings, and building a std::string from null is undefined, so
// null becomes empty. The result is a copy and outlives the document.
std::string textOf(const xmlChar* text) {
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Returns a default SoapCall when the text does not parse. An unexpected structure leaves
// wellFormed false, though headerEmpty may already be set by then, so tests check wellFormed
// before the other fields.
SoapCall parseEnvelope(const std::string& body) {
  SoapCall call;
  // The length is passed explicitly, so the body needs no terminator. The null encoding leaves the
  // choice to the document itself, and the flags forbid network access and keep parse errors off
  // the test output.
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "envelope.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return call;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // Collects child elements only, so whitespace and comments between tags do not upset the counts
  // below.
  auto elements = [](xmlNodePtr parent) {
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr n = parent->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) children.push_back(n);
    }
    return children;
  };
  // The envelope is matched by local name and namespace URI, so the prefix the sender picks is
  // irrelevant. An element without a namespace has a null ns, hence the check before the
  // dereference.
  if (root != nullptr && textOf(root->name) == "Envelope" && root->ns != nullptr &&
      textOf(root->ns->href) == kSoapNamespace) {
    std::vector<xmlNodePtr> parts = elements(root);
    if (parts.size() == 2 && textOf(parts[0]->name) == "Header" &&
        textOf(parts[1]->name) == "Body") {
      call.headerEmpty = parts[0]->children == nullptr;
      std::vector<xmlNodePtr> requests = elements(parts[1]);
      if (requests.size() == 1) {
        call.wellFormed = true;
        call.requestName = textOf(requests[0]->name);
        call.requestNamespace = requests[0]->ns ? textOf(requests[0]->ns->href) : "";
        for (xmlNodePtr p : elements(requests[0])) {
          // The content comes with entities resolved, so "&lt;" is recorded as "<". libxml2
          // allocates the string for the caller, so it is freed once textOf has copied it.
          xmlChar* content = xmlNodeGetContent(p);
          call.parameters.emplace_back(textOf(p->name), textOf(content));
          xmlFree(content);
          call.parameterNamespace = p->ns ? textOf(p->ns->href) : "";
        }
      }
    }
  }
  // Frees every node along with the document; the result holds only copies, so nothing in it
  // dangles.
  xmlFreeDoc(doc);
  return call;
}

// A container with the SOAP plug-in over the fake web view, a definitions file in the bundle and a
// SOAP server on loopback that parses what it receives.
class PAWsManagerTest : public plugins::testing::UtilityFixture {
 protected:
  PAWsManagerTest() {
    http::WireHTTPContext::Services services = http::WireHTTPContext::servicesFrom(platform());
    // Has to be replaced before create is called, since the context is built from these services.
    services.proxySettings = std::make_shared<platform::net::FakeProxySettings>();
    // The plug-in is registered with this context; the engine's class-level calls made while
    // its requests run read the installed one.
    engine_ = http::WireHTTPContext::create(services);
    // The installed context is process-wide state, so the one it displaces is kept for the
    // destructor to put back for later tests.
    previousEngine_ = http::WireHTTPContext::install(engine_);
    // Records the call before handing back the reply, so once an answer built from that reply
    // arrives, calls() already contains its request. The reply is copied while the lock is held.
    server.setHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      calls_.push_back(parseEnvelope(r.body));
      return reply_;
    });
  }
  ~PAWsManagerTest() override {
    // The delegate goes first, while engine_ is still installed; restoring the old context earlier
    // could let remaining requests read the wrong one.
    delegate.reset();
    http::WireHTTPContext::install(std::move(previousEngine_));
  }

  // Each string lists a method, its request element and then its parameters, separated by commas.
  // getWeather appears twice, so three strings yield two definitions; ping has no parameters.
  static constexpr const char* kDefinitions =
      "<plist version=\"1.0\"><array>"
      "<string>getWeather,GetWeatherRequest,city,unit,note</string>"
      "<string>ping,PingRequest</string>"
      "<string>getWeather,GetWeather,city,day</string>"
      "</array></plist>";

  // Writes the definitions before launching, so they are in the bundle when the plug-in runs.
  // Passing nullptr writes no file; extra is handed to the launch as further settings, such as the
  // host whitelist.
  void launchSoap(const char* definitions = kDefinitions,
                  std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    if (definitions != nullptr) writeText("data.plist", definitions);
    launchWith(
        base::makeDictionary({{kService, "PAWsManager"}}),
        [this](container::PluginRegistry& registry) { registerSoapPlugins(registry, engine_); },
        extra);
  }

  // Makes one call and waits for its answer, so calls made in sequence reach the server in that
  // order.
  Answer callSoap(base::DictionaryRef options) {
    queue(kService, "call", Value(options), base::makeArray({"cb"}));
    // The command must be queued first: this navigation is the signal that one is waiting, not a
    // page to load, which is why it is expected to return false.
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    return awaitAnswers(1).front();
  }

  // Starts from a complete getWeather call and applies the given pairs on top. A known key is
  // replaced, as with {"nameSpace", "urn:a&b"}, and a new one such as {"city", 12} is added.
  base::DictionaryRef options(std::initializer_list<std::pair<std::string_view, Value>> extra) {
    base::DictionaryRef o = base::Dictionary::make({{"methodName", "getWeather"},
                                                    {"WSUrl", server.url("/Weather.asmx")},
                                                    {"nameSpace", "urn:req"},
                                                    {"proNameSpace", "urn:par"}});
    for (const auto& [k, v] : extra) o->set(k, v);
    return o;
  }

  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<SoapCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Stays in force for every later request until replaced.
  void setReply(ScriptedResponse reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  LoopbackHttpServer server;

 private:
  std::mutex mutex_;  // guards calls_ and reply_
  std::vector<SoapCall> calls_;
  // What a test gets if it never calls setReply.
  ScriptedResponse reply_ = ScriptedResponse::ok("<ok/>", "text/xml; charset=utf-8");
  std::shared_ptr<http::WireHTTPContext> engine_;
  std::shared_ptr<http::WireHTTPContext> previousEngine_;
};

TEST_F(PAWsManagerTest, ValuesArriveExactlyInDefinitionOrder) {
  launchSoap();
  // Holds the five characters XML escapes, text that looks like the parameter's own closing tag,
  // and non-ASCII characters. A missed escape would break the structure or change the value the
  // parser reads back.
  std::string tricky = "a<b>&c'd\"e </ws:day> \xE4\xB8\x96\xE7\x95\x8C";
  // day is passed before city, yet city is expected first because the definition lists it first.
  // The key "extra" is in no definition and must not be sent.
  Answer answer = callSoap(options({{"day", tricky}, {"city", "K\xC3\xB6ln"}, {"extra", "x"}}));
  EXPECT_TRUE(isAnswer(answer, true, 1, Value("<ok/>")));
  ASSERT_EQ(calls().size(), 1u);
  SoapCall call = calls().front();
  ASSERT_TRUE(call.wellFormed);
  EXPECT_TRUE(call.headerEmpty);
  // The later definition of a method wins.
  EXPECT_EQ(call.requestName, "GetWeather");
  // nameSpace qualifies the request element, and proNameSpace qualifies its parameters.
  EXPECT_EQ(call.requestNamespace, "urn:req");
  EXPECT_EQ(call.parameterNamespace, "urn:par");
  EXPECT_EQ(call.parameters, (std::vector<std::pair<std::string, std::string>>{
                                 {"city", "K\xC3\xB6ln"}, {"day", tricky}}));
  RecordedRequest http = server.requests().front();
  EXPECT_EQ(http.method, "POST");
  EXPECT_EQ(http.path(), "/Weather.asmx");
  EXPECT_EQ(http.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(http.header("Host"), "127.0.0.1");
  EXPECT_EQ(http.header("Content-Length"), std::to_string(http.body.size()));
  // Shows that the length check above can tell bytes from UTF-16 units. The o-umlaut takes two
  // bytes but one unit, and the two Chinese characters take six bytes but two units, so the counts
  // differ by 5.
  EXPECT_NE(http.body.size(), base::text::utf16Length(http.body));
}

TEST_F(PAWsManagerTest, TheEnvelopeIsWrittenExactly) {
  launchSoap();
  // The ampersand in the namespace must come out as "&amp;" inside the attribute, so namespaces
  // are escaped as well as values.
  callSoap(options({{"methodName", "ping"}, {"nameSpace", "urn:a&b"}}));
  callSoap(options({{"methodName", "unknown"}}));
  // A number is written as its text, here 12, while day is left out to show what an absent
  // parameter produces.
  callSoap(options({{"city", 12}}));
  std::vector<RecordedRequest> requests = server.requests();
  // Asserted rather than expected, because the indexing below needs all three requests.
  ASSERT_EQ(requests.size(), 3u);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ";
  EXPECT_EQ(requests[0].body, head +
                                  "xmlns:ns1=\"urn:a&amp;b\" xmlns:ws=\"urn:par\"><soap:Header/>"
                                  "<soap:Body><ns1:PingRequest></ns1:PingRequest></soap:Body>"
                                  "</soap:Envelope>");
  // A method without a definition and an absent parameter are still written.
  EXPECT_EQ(requests[1].body, head +
                                  "xmlns:ns1=\"urn:req\" xmlns:ws=\"urn:par\"><soap:Header/>"
                                  "<soap:Body><ns1:(null)></ns1:(null)></soap:Body>"
                                  "</soap:Envelope>");
  EXPECT_NE(requests[2].body.find("<ns1:GetWeather><ws:city>12</ws:city><ws:day>(null)</ws:day>"
                                  "</ns1:GetWeather>"),
            std::string::npos);
}

TEST_F(PAWsManagerTest, AFaultReachesTheSuccessCallbackAndTransportFailuresTheErrorCallback) {
  launchSoap();
  ScriptedResponse fault = ScriptedResponse::ok(
      "<soap:Envelope><soap:Body><soap:Fault>bad city</soap:Fault></soap:Body></soap:Envelope>",
      "text/xml; charset=utf-8");
  // An HTTP error status is not a failed call: the 500 reply still goes to the success callback
  // with its body unchanged, so the page has to look for the fault itself.
  fault.status = 500;
  fault.reason = "Internal Server Error";
  setReply(fault);
  EXPECT_TRUE(isAnswer(callSoap(options({})), true, 1, Value(fault.body)));

  // Nothing listens on this port, so the URL is valid but the connection fails. That gives a
  // different error code from the unusable URLs below.
  Answer refused = callSoap(options(
      {{"WSUrl", "http://127.0.0.1:" + std::to_string(portico::testing::unusedLoopbackPort())}}));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status, 9);
  base::DictionaryRef error = refused.message.asDictionary();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get("domain"), Value(http::kWireHTTPRequestErrorDomain));
  EXPECT_EQ(error->get("code"), Value(http::kConnectionFailureErrorType));

  base::DictionaryRef missing = options({});
  missing->remove("WSUrl");
  // No address at all, text that is not a URL, and a scheme other than HTTP all end in the same
  // error, before any connection is made.
  for (base::DictionaryRef o :
       {missing, options({{"WSUrl", "no host here"}}), options({{"WSUrl", "file:///tmp/x"}})}) {
    Answer answer = callSoap(o);
    EXPECT_TRUE(isAnswer(
        answer, false, 9,
        Value(base::Dictionary::make({{"domain", http::kWireHTTPRequestErrorDomain},
                                      {"code", http::kUnableToCreateRequestErrorType},
                                      {"description", "Unable to create request (bad url?)"}}))));
  }
  // Only the fault call reached the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

// The reply reaches the page as the text the service wrote, in the charset its Content-Type
// names, or without one in the encoding the document declares (UTF-8 when it declares none).
TEST_F(PAWsManagerTest, RepliesReachThePageInTheirCharset) {
  launchSoap();
  const std::string hello = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";
  const std::string gbkHello = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
  const std::string big5Hello = "\xA7\x41\xA6\x6E\xA1\x41\xA5\x40\xAC\xC9";
  struct Charset {
    const char* parameter;  // the Content-Type's charset parameter, or ""
    const char* declared;   // the XML declaration's encoding, or nullptr for none
    std::string encoded;    // the text as iconv writes it in that charset
  };
  // The first three rows name no charset in the header, so the declaration or the UTF-8 default
  // decides. The other five name one that matches the declaration.
  const Charset charsets[] = {
      {"", "utf-8", hello},
      {"", nullptr, hello},
      {"", "GBK", gbkHello},
      {"; charset=utf-8", "utf-8", hello},
      {"; charset=GBK", "GBK", gbkHello},
      {"; charset=gb2312", "gb2312", gbkHello},
      {"; charset=GB18030", "GB18030", gbkHello},
      {"; charset=Big5", "Big5", big5Hello},
  };
  for (const char* type : {"text/xml", "application/soap+xml"}) {
    for (const Charset& charset : charsets) {
      const std::string contentType = type + std::string(charset.parameter);
      SCOPED_TRACE(contentType + " declared " + (charset.declared ? charset.declared : "(none)"));
      const std::string declaration = charset.declared ? "<?xml version=\"1.0\" encoding=\"" +
                                                             std::string(charset.declared) + "\"?>"
                                                       : std::string();
      const std::string envelope =
          "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
          "<GetWeatherResponse><r>%s</r></GetWeatherResponse></soap:Body></soap:Envelope>";
      // "%s" is only a marker, not a format: the text is spliced in at its position, and the two
      // marker characters are skipped.
      const size_t slot = envelope.find("%s");
      auto document = [&](const std::string& text) {
        return declaration + envelope.substr(0, slot) + text + envelope.substr(slot + 2);
      };
      setReply(ScriptedResponse::ok(document(charset.encoded), contentType));
      // Only the character encoding changes. A GBK reply is expected as UTF-8 text whose
      // declaration still says GBK, because the same lambda builds both the sent and the expected
      // document.
      EXPECT_TRUE(isAnswer(callSoap(options({})), true, 1, Value(document(hello))));
    }
  }
}

// A host off the whitelist is never sent to, neither named by the page nor reached by a redirect
// (of any status): the call answers the refusal and the target server sees nothing.
TEST_F(PAWsManagerTest, HostsOffTheWhitelistAreRefusedAndNothingIsSent) {
  // Only 127.0.0.1 is listed: "localhost" reaches a loopback server too, but is off the list.
  launchSoap(kDefinitions, {{"ExternalHosts", Value(base::makeArray({"127.0.0.1"}))}});
  LoopbackHttpServer offList;
  const std::string offListUrl = offList.url("/Weather.asmx");
  // Same server and port as offListUrl, differing only in the host name, so a refusal can come
  // only from the name.
  const std::string offListName =
      "http://localhost:" + std::to_string(offList.port()) + "/Weather.asmx";
  auto refusal = [](const std::string& url) {
    return Value(
        base::Dictionary::make({{"domain", http::kWireHTTPRequestErrorDomain},
                                {"code", http::kUnableToCreateRequestErrorType},
                                {"description", "ERROR whitelist rejection: url='" + url + "'"}}));
  };
  EXPECT_TRUE(
      isAnswer(callSoap(options({{"WSUrl", offListName}})), false, 9, refusal(offListName)));
  // The first hop goes to a listed host and is sent; the refusal must then name the redirect's
  // target, not the URL the page asked for.
  for (int status : {301, 302, 303, 307, 308}) {
    setReply(ScriptedResponse::redirect(status, offListName));
    EXPECT_TRUE(isAnswer(callSoap(options({})), false, 9, refusal(offListName))) << status;
  }
  EXPECT_EQ(offList.requestCount(), 0u);
  // One request per redirect status; the direct call to localhost never left the plug-in.
  EXPECT_EQ(server.requestCount(), 5u);

  // A redirect to a listed host is followed as before.
  offList.route("/Weather.asmx", ScriptedResponse::ok("<next/>"));
  setReply(ScriptedResponse::redirect(307, offListUrl));
  EXPECT_TRUE(isAnswer(callSoap(options({})), true, 1, Value("<next/>")));
  EXPECT_EQ(offList.requestCount(), 1u);
}

// A server answering with a gzip bomb (64 KiB on the wire, 64 MiB decoded) or a body that never
// ends: the call fails with the engine's connection-failure error naming the limit instead of
// growing, and the plug-in goes on answering.
TEST_F(PAWsManagerTest, BodiesPastTheEnginesLimitFailTheCall) {
  launchSoap();
  // A block of 1 MiB of zeros repeated 64 times gives the 64 MiB decoded size.
  ScriptedResponse bomb =
      ScriptedResponse::ok(portico::testing::deflated(std::string(size_t{1} << 20, '\0'), 31, 64),
                           "text/xml; charset=utf-8");
  bomb.headers.push_back({"Content-Encoding", "gzip"});
  ScriptedResponse endless = ScriptedResponse::ok(std::string(65536, 'x'), "text/xml");
  endless.action = ScriptedResponse::Action::kEndless;
  const Value tooLarge(base::Dictionary::make(
      {{"domain", http::kWireHTTPRequestErrorDomain},
       {"code", http::kConnectionFailureErrorType},
       {"description", "A connection failure occurred: the response body is larger than " +
                           std::to_string(http::WireHTTPRequest::kDefaultMaximumResponseBodySize) +
                           " bytes"}}));
  // Both replies must fail with the same message, so the limit has to hold for decoded bytes as
  // well as for a stream without an end.
  for (const ScriptedResponse& reply : {bomb, endless}) {
    setReply(reply);
    EXPECT_TRUE(isAnswer(callSoap(options({})), false, 9, tooLarge));
  }
  // The endless reply would otherwise still be in force for the last call.
  setReply(ScriptedResponse::ok("<ok/>", "text/xml; charset=utf-8"));
  EXPECT_TRUE(isAnswer(callSoap(options({})), true, 1, Value("<ok/>")));
}

TEST_F(PAWsManagerTest, DefinitionsAreReadFromTheBundle) {
  // Needed here only because it writes the definitions file; no call is made.
  launchSoap();
  std::map<std::string, PAMethodRequestCommonData> definitions =
      PAWsInterface::readMethodRequestDataFromPlist(*platform().bundle);
  // Checked before the lookups, because operator[] on a map inserts an empty entry for a missing
  // key and would change the count.
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions["getWeather"].requestName, "GetWeather");
  EXPECT_EQ(definitions["getWeather"].paramNameArray, (std::vector<std::string>{"city", "day"}));
  EXPECT_TRUE(definitions["ping"].paramNameArray.empty());
  // Each character is escaped exactly once. Replacing "<" before "&" in separate passes would turn
  // "<" into "&amp;lt;".
  EXPECT_EQ(PAWsInterface::escapeXML("<&>\"'x"), "&lt;&amp;&gt;&quot;&apos;x");
}

TEST_F(PAWsManagerTest, WithoutADefinitionsFileEveryMethodIsUnknown) {
  launchSoap(nullptr);
  // A missing file gives an empty map rather than an error, so the call below is still sent and
  // answered, with "(null)" as its request name.
  EXPECT_TRUE(PAWsInterface::readMethodRequestDataFromPlist(*platform().bundle).empty());
  EXPECT_TRUE(isAnswer(callSoap(options({})), true, 1, Value("<ok/>")));
  EXPECT_NE(server.requests().front().body.find("<ns1:(null)></ns1:(null)>"), std::string::npos);
}

}  // namespace
}  // namespace portico::services::soap
