/*
 * Sends ZuzurivRequest objects through a curl loader to the fixture's local server, then compares
 * what the server received and what the delegate reported. make() builds a request whose delegate
 * writes into an Outcome; send() also connects it, waits until the outcome is done and returns the
 * recorded request. Tests that follow redirects, time out or cancel call make() themselves,
 * because they need more than the first recorded request or control over the waiting. The delegate
 * keeps a reference to the Outcome, which must therefore outlive the request's callbacks.
 */
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

#include "platform/net/URLError.h"
#include "platform/text/TextEncoding.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

// What a request reported.
struct Outcome {
  bool loading = false;
  // Set by a load and by a failure alike, so a waiting test needs to watch only this; error then
  // tells which of the two it was.
  bool done = false;
  std::optional<base::Error> error;
  base::Value result;
  // The bytes handed over with a successful load, while raw holds those of the raw response
  // callback.
  std::string body;
  std::string raw;
  // The latest running total, overwritten by each progress call and not summed up.
  int64_t downloaded = 0;
};

class ZuzurivRequestTest : public KokoFixture {
 protected:
  // Builds the request without starting it. The callbacks write into `o` by reference, so it has
  // to stay in scope until the request has finished or been cancelled.
  std::shared_ptr<ZuzurivRequest> make(const std::string& path, const RequestParams& params,
                                       const std::string& method, Outcome& o) {
    ZuzurivRequestDelegate d;
    d.requestLoading = [&o](ZuzurivRequest&) { o.loading = true; };
    d.didLoad = [&o](ZuzurivRequest&, const base::Value& result, const base::Bytes& body) {
      o.result = result;
      o.body.assign(body.begin(), body.end());
      o.done = true;
    };
    d.didFailWithError = [&o](ZuzurivRequest&, const base::Error& e) {
      o.error = e;
      o.done = true;
    };
    d.didLoadRawResponse = [&o](ZuzurivRequest&, const base::Bytes& body) {
      o.raw.assign(body.begin(), body.end());
    };
    d.didWriteData = [&o](ZuzurivRequest&, int64_t, int64_t total, int64_t) {
      o.downloaded = total;
    };
    // Created on first use and then kept, so further requests of the same test go through the same
    // loader.
    if (!loader_) loader_ = platform::net::CurlURLLoader::create();
    return ZuzurivRequest::getRequestWithParams(loader_, params, method, std::move(d),
                                                server_.url(path));
  }
  // Sends and waits for the outcome; the request the server received.
  RecordedRequest send(const std::string& path, const RequestParams& params,
                       const std::string& method, Outcome& o) {
    // Taken before connecting: the server keeps its earlier requests, and this index picks out the
    // one sent here. After a redirect it would be the first hop.
    const size_t before = server_.requestCount();
    make(path, params, method, o)->connect();  // the request keeps itself alive while it loads
    waitFor([&] { return o.done; }, "outcome");
    return server_.requests().at(before);
  }
};

TEST_F(ZuzurivRequestTest, GetPutsParametersInTheQuery) {
  auto picture = platform::Image::fromRGBA(1, 1, base::Bytes{1, 2, 3, 255});
  ASSERT_OK(picture);
  // The values hold a space, an apostrophe and an at sign, which must arrive as %20, %27 and %40.
  // The picture and the raw bytes added below can't go into a query and are left out of the
  // expected target.
  RequestParams withPicture{{"a", "x y"}, {"b", "it's@"}};
  withPicture.set("pic", *picture);
  withPicture.set("raw", base::Bytes{1, 2});
  // Without parameters the path still gets a bare "?". A path that already has a query is
  // continued with "&", so "/get?x=1" plus a=1 becomes "/get?x=1&a=1".
  struct {
    std::string path;
    RequestParams params;
    std::string target;
  } const cases[] = {
      {"/get", {}, "/get?"},
      {"/get?x=1", {{"a", "1"}}, "/get?x=1&a=1"},
      {"/get", withPicture, "/get?a=x%20y&b=it%27s%40"},
  };
  for (const auto& c : cases) {
    Outcome o;
    RecordedRequest r = send(c.path, c.params, "GET", o);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("User-Agent"), "ZuzurivConnect");
    EXPECT_EQ(r.header("Cookie"), std::nullopt);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(o.loading);
    EXPECT_EQ(o.raw, "{}");
    // The body "{}" is two bytes long, and the progress total must agree with it.
    EXPECT_EQ(o.downloaded, 2);
  }
}

TEST_F(ZuzurivRequestTest, PostSendsAFormBody) {
  Outcome o;
  RecordedRequest r = send("/post", {{"a", "1"}, {"b", "x y&z"}}, "POST", o);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/post");
  // A space is sent as %20, not as a plus sign, and the "&" inside the value becomes %26, since a
  // bare one would start a new parameter.
  EXPECT_EQ(r.body, "a=1&b=x%20y%26z");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ZuzurivRequestTest, MultipartBodies) {
  // The boundary is a fixed constant, which lets the expected bodies be written out byte for byte.
  const std::string b = kZuzurivMultipartBoundary;
  RequestParams mixed{{"t", "v"}, {"u", "w"}};
  mixed.set("file", base::Bytes{'X', 'Y'});
  // "filename" is not sent as a part of its own. It names the file parts, so both file and file2
  // go out as me.jpg; without it the name is "picture".
  RequestParams named{{"filename", "me.jpg"}, {"t", "v"}};
  named.set("file", base::Bytes{'Z'});
  named.set("file2", base::Bytes{'Q'});
  RequestParams filesOnly;
  filesOnly.set("file", base::Bytes{'F'});
  // A quote or line break in a name would end the quoted string or the header line early, so they
  // are expected as %22 and %0D%0A, in the field name and in the file name.
  RequestParams quoted{{"na\"me\r\nX: y", "v"}, {"filename", "a\"b\r\n.jpg"}};
  quoted.set("f", base::Bytes{'1'});
  RequestParams holdsBoundary{{"t", "..." + b + "..."}};
  holdsBoundary.set("f", base::Bytes{'1'});
  // Text parts come before file parts, each part opens with "--" and the boundary, and the body
  // closes with the boundary followed by "--".
  struct {
    RequestParams params;
    std::string body;
  } const cases[] = {
      {mixed, "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\nw\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picture\"\r\n"
                  "Content-Type: image/jpeg\r\n\r\nXY\r\n--" +
                  b + "--\r\n"},
      {named, "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"me.jpg\"\r\n"
                  "Content-Type: image/jpeg\r\n\r\nZ\r\n--" +
                  b +
                  "\r\nContent-Disposition: form-data; name=\"file2\"; filename=\"me.jpg\"\r\n"
                  "Content-Type: image/jpeg\r\n\r\nQ\r\n--" +
                  b + "--\r\n"},
      {filesOnly, "--" + b +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picture\"\r\n"
                      "Content-Type: image/jpeg\r\n\r\nF\r\n--" +
                      b + "--\r\n"},
      {quoted,
       "--" + b + "\r\nContent-Disposition: form-data; name=\"na%22me%0D%0AX: y\"\r\n\r\nv\r\n--" +
           b +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a%22b%0D%0A.jpg\"\r\n"
           "Content-Type: image/jpeg\r\n\r\n1\r\n--" +
           b + "--\r\n"},
  };
  for (const auto& c : cases) {
    Outcome o;
    RecordedRequest r = send("/up", c.params, "POST", o);
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(r.body, c.body);
  }
  // A part holding the fixed boundary gets a body with a boundary of its own.
  Outcome o;
  RecordedRequest r = send("/up", holdsBoundary, "POST", o);
  const std::string type = r.header("Content-Type").value_or("");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the header is the new boundary, which the test can't know beforehand.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string fresh = type.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_NE(fresh, b);
  // The text value keeps the fixed boundary unchanged; only the separators use the new one.
  EXPECT_EQ(r.body, "--" + fresh + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n..." + b +
                        "...\r\n--" + fresh +
                        "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"picture\"\r\n"
                        "Content-Type: image/jpeg\r\n\r\n1\r\n--" +
                        fresh + "--\r\n");
}

TEST_F(ZuzurivRequestTest, PicturesGoAsJpeg) {
  // Sixteen bytes are 2 × 2 pixels of four bytes each.
  auto picture = platform::Image::fromRGBA(2, 2, base::Bytes(16, 200));
  ASSERT_OK(picture);
  RequestParams params;
  params.set("pic", *picture);
  Outcome o;
  RecordedRequest r = send("/up", params, "POST", o);
  const std::string head = "Content-Type: image/jpeg\r\n\r\n";
  const size_t start = r.body.find(head);
  ASSERT_NE(start, std::string::npos);
  // A JPEG stream starts with the bytes FF D8.
  const std::string jpeg = r.body.substr(start + head.size(), 2);
  EXPECT_EQ(jpeg, "\xFF\xD8");
  // The picture is the only part, so its data runs from the blank line after the headers to the
  // closing boundary. Cutting off exactly that tail leaves the bytes to decode.
  auto decoded = platform::Image::decode(base::Bytes(
      r.body.begin() + start + head.size(),
      r.body.end() - (std::string("\r\n--") + kZuzurivMultipartBoundary + "--\r\n").size()));
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->width(), 2u);
}

TEST_F(ZuzurivRequestTest, CookieOnlyWithSkeyAndUinAndNotToAnotherHost) {
  // The cookie needs both values, and neither may be empty: an empty uin gives no cookie, just
  // like a missing one.
  struct {
    RequestParams params;
    std::optional<std::string> cookie;
  } const cases[] = {
      {{{"skey", "S"}, {"uin", "U"}}, "_uin=U;_oskey=S;uin=U;skey=S;"},
      {{{"skey", "S"}, {"uin", ""}}, std::nullopt},
      {{{"skey", "S"}}, std::nullopt},
      {{{"uin", "U"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Outcome o;
    RecordedRequest r = send("/c", c.params, "GET", o);
    EXPECT_EQ(r.header("Cookie"), c.cookie);
    // Both stay parameters as well.
    if (c.cookie) {
      EXPECT_NE(r.target.find("skey=S"), std::string::npos);
    }
  }
  // A redirect to the same host keeps the cookie; to another host drops it.
  const std::string other = "http://localhost:" + std::to_string(server_.port()) + "/landed";
  // Both redirects end at /landed on the same server and port. Only the host name in the address
  // differs, and that alone has to decide whether the cookie goes along.
  server_.setHandler([&](const RecordedRequest& r) {
    if (r.path() == "/same") return ScriptedResponse::redirect(302, "/landed");
    if (r.path() == "/away") return ScriptedResponse::redirect(302, other);
    return ScriptedResponse::ok("{\"a\":1}");
  });
  for (const char* path : {"/same", "/away"}) {
    Outcome o;
    const size_t before = server_.requestCount();
    make(path, {{"skey", "S"}, {"uin", "U"}}, "GET", o)->connect();
    waitFor([&] { return o.done; });
    auto requests = server_.requests();
    // Exactly two requests are expected, the redirected one and the one that landed. The checks
    // below index both from `before`.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].header("Cookie"), "_uin=U;_oskey=S;uin=U;skey=S;");
    EXPECT_EQ(requests[before + 1].header("Cookie"),
              std::string(path) == "/same"
                  ? std::optional<std::string>("_uin=U;_oskey=S;uin=U;skey=S;")
                  : std::nullopt)
        << path;
  }
}

TEST_F(ZuzurivRequestTest, ParseTable) {
  auto gbFalse = platform::text::encode("false", platform::text::Encoding::GB18030);
  // These bytes are GB 18030 and not UTF-8, so they cover a body in the other encoding.
  auto gbText = platform::text::encode("真", platform::text::Encoding::GB18030);
  ASSERT_OK(gbText);
  // A reply's own error_code is used as the code, as with 42; other error replies get the general
  // server code. A reply with only error_msg or error_reason is an error but still returns its
  // value, whereas "error" and "error_code" return none. Text that isn't JSON gives neither an
  // error nor a value, and a bare true is wrapped in a dictionary.
  struct {
    std::string body;
    std::optional<int64_t> errorCode;
    std::string result;  // the result as debug text; "null" for none
  } const cases[] = {
      {"true", std::nullopt, "{\"result\": \"true\"}"},
      {"false", kZuzurivGeneralServerError, "null"},
      {"{\"error\":\"bad\"}", kZuzurivGeneralServerError, "null"},
      {"{\"error_code\":42,\"x\":1}", 42, "null"},
      {"{\"error_msg\":\"m\"}", kZuzurivGeneralServerError, "{\"error_msg\": \"m\"}"},
      {"{\"error_reason\":\"r\"}", kZuzurivGeneralServerError, "{\"error_reason\": \"r\"}"},
      {"[1]", std::nullopt, "[1]"},
      {"not json", std::nullopt, "null"},
      {std::string(gbText->begin(), gbText->end()), std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    std::optional<base::Error> error;
    base::Value v =
        ZuzurivRequest::parseJsonResponse(base::Bytes(c.body.begin(), c.body.end()), &error);
    EXPECT_EQ(error ? std::optional<int64_t>(error->code()) : std::nullopt, c.errorCode) << c.body;
    if (error) {
      EXPECT_EQ(error->domain(), kZuzurivErrorDomain);
    }
    EXPECT_EQ(v.isNull(), c.result == "null") << c.body;
  }
  std::optional<base::Error> error;
  ZuzurivRequest::parseJsonResponse(base::Bytes{'f', 'a', 'l', 's', 'e'}, &error);
  ASSERT_TRUE(error);
  // A bare "false" carries no message, so a default one is filled in.
  EXPECT_EQ(error->userInfo()->get("error_msg"),
            base::Value("This operation can not be completed"));
  // The bytes spell {"error_code":42}. The same error variable is passed again, so the earlier
  // error has to be replaced.
  ZuzurivRequest::parseJsonResponse(base::Bytes{'{', '"', 'e', 'r', 'r', 'o', 'r', '_', 'c', 'o',
                                                'd', 'e', '"', ':', '4', '2', '}'},
                                    &error);
  EXPECT_EQ(error->userInfo()->get("error_code"), base::Value(42));
  // The text of a GB 18030 body is read for the "true"/"false" test and the message.
  EXPECT_EQ(ZuzurivRequest::bodyText(*gbText), "真");
  // Over the wire: the error reaches the delegate as a failure, a plain body as a load.
  server_.setHandler([&](const RecordedRequest& r) {
    return ScriptedResponse::ok(r.path() == "/f" ? "{\"error_code\":42}" : "plain text");
  });
  Outcome failed, plain;
  // Both go through send(), which waits, so each outcome is complete before the checks below.
  send("/f", {}, "GET", failed);
  send("/p", {}, "GET", plain);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), 42);
  EXPECT_FALSE(plain.error);
  // A null result alone doesn't mean failure: a body that can't be parsed is still delivered as a
  // load, with its bytes intact.
  EXPECT_TRUE(plain.result.isNull());
  EXPECT_EQ(plain.body, "plain text");
}

// A reply that never ends stops at the limit of a reply kept in memory and fails the request as
// a transport failure does, instead of growing without end.
TEST_F(ZuzurivRequestTest, AnEndlessReplyFailsTheRequest) {
  ScriptedResponse endless = ScriptedResponse::ok(std::string(64 * 1024, '{'));
  endless.action = ScriptedResponse::Action::kEndless;
  server_.setHandler([endless](const RecordedRequest&) { return endless; });
  Outcome o;
  send("/endless", {}, "GET", o);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code(), platform::net::kURLErrorDataLengthExceedsMaximum);
  // Progress totals stay within the limit too, so no excess bytes are reported before the failure.
  EXPECT_LE(o.downloaded, static_cast<int64_t>(platform::net::kDefaultMaximumBodyLength));
}

TEST_F(ZuzurivRequestTest, SilentServerTimesOutAndCancelDeliversNothing) {
  server_.setHandler([](const RecordedRequest&) { return ScriptedResponse::stall(); });
  Outcome o;
  const auto started = loop().now();
  make("/stall", {}, "GET", o)->connect();
  waitFor([&] { return o.done; });
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code(), platform::net::kURLErrorTimedOut);
  // The timeout may not fire before 60 seconds have passed on the loop's clock.
  EXPECT_GE(loop().now() - started, std::chrono::seconds(60));

  Outcome cancelled;
  // Kept in a variable because cancel() is called on it twice, before connecting and while
  // loading.
  auto request = make("/stall", {}, "GET", cancelled);
  request->cancel();  // before connect: nothing, the delegate stays
  EXPECT_TRUE(request->delegate().didLoad);
  request->connect();
  // The timed-out request was the first the server saw, so a count of two means this one has
  // arrived and the next cancel hits it in flight.
  spinUntil([&] { return server_.requestCount() >= 2; });
  request->cancel();
  // Cancelling doesn't reset the loading state.
  EXPECT_TRUE(request->loading());
  // Twice the 60 seconds checked above: a timeout still pending after the cancel would fire now
  // and set done.
  loop().advance(std::chrono::seconds(120));
  loop().runUntilIdle();
  EXPECT_FALSE(cancelled.done);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
