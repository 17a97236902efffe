/*
 * Encodes single events against a running context and checks the JSON they yield. The values come
 * from the event's own members, from the fake clock, device and network, and from the context's
 * configuration. Configuration and network are read at encoding, so a test can change them between
 * two encodings of the same event and see the difference. The constructor supplies the context,
 * make() an event in session 7, and encode() the parsed result for comparison.
 */
#include "sdk/stats/TallyEvent.h"

#include "platform/json/JSONSerialization.h"
#include "sdk/common/SharedUDID.h"
#include "sdk/stats/Tally.h"
#include "sdk/stats/TallyHelper.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::stats {
namespace {

class TallyEventTest : public StatsFixture {
 protected:
  // The base constructor has already made device_, and the context shares that pointer, so the
  // identifier is in place before start() builds the context.
  TallyEventTest() {
    device_->setIdentifierForVendor("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    start().config().setAppkey("ITLYPapp");
  }

  // The event's JSON object, with "ui" checked and removed.
  base::DictionaryRef encode(TallyEvent& event, bool advance = false) {
    std::string text = event.toJsonString(context().eventSources(), advance);
    auto parsed = platform::JSONSerialization::JSONObjectWithData(text);
    EXPECT_TRUE(parsed.ok()) << text;
    // The failure is already recorded, and an empty dictionary lets the calling test go on to its
    // own checks. ASSERT macros cannot be used in a function that returns a value.
    if (!parsed.ok()) return base::Dictionary::make();
    base::DictionaryRef dict = parsed->asDictionary()->copy(base::Mutability::Mutable);
    EXPECT_TRUE(common::SharedUDID::isWellFormed(*dict->get("ui").asString()));
    dict->remove("ui");
    return dict;
  }

  // The common keys of every type but 2, for an event made at kNoon in session 7.
  base::DictionaryRef common(int64_t type) {
    return base::Dictionary::make({{"ts", base::Value(kNoon)},
                                   {"si", base::Value(7)},
                                   {"idx", base::Value(1)},
                                   {"sv", base::Value("1.4.1")},
                                   {"ut", base::Value(0)},
                                   {"ch", base::Value("appstore")},
                                   {"av", base::Value("2.5")},
                                   {"mc", base::Value("if_nametoindex failure")},
                                   {"mid", base::Value("none")},
                                   {"ifv", base::Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")},
                                   {"et", base::Value(type)},
                                   {"ky", base::Value("ITLYPapp")}});
  }

  template <typename T>
  std::shared_ptr<T> make() {
    auto event = std::make_shared<T>(*clock_);
    event->sid = 7;
    return event;
  }

  static std::string json(const base::Value& v) {
    platform::JSONWritingOptions options;
    // Sorted keys make the text depend on content alone, so dictionaries compare as strings
    // whatever order they were filled in.
    options.sortedKeys = true;
    return *platform::JSONSerialization::stringWithJSONObject(v, options);
  }
  void expectSame(const base::DictionaryRef& actual, const base::DictionaryRef& expected) {
    EXPECT_EQ(json(base::Value(actual)), json(base::Value(expected)));
  }
};

TEST_F(TallyEventTest, CustomEventsCarryTheCommonKeysAndTheirOwn) {
  auto kv = make<TallyCustomEvent>();
  kv->eventID = "onBackground_PY";
  kv->kvs = base::Dictionary::make({{"a", base::Value(1)}});
  auto expected = common(1000);
  expected->set("ei", base::Value("onBackground_PY"));
  expected->set("kv", base::Value(base::Dictionary::make({{"a", base::Value(1)}})));
  // The comparison covers the whole object, so it also shows that the unset args and duration
  // leave no ar or du key.
  expectSame(encode(*kv), expected);

  auto args = make<TallyCustomEvent>();
  args->eventID = "e";
  args->args = base::Array::make({base::Value("x")});
  args->duration = 5;
  // A key set on the event takes the place of the configured one, so ky becomes "own" instead of
  // "ITLYPapp".
  args->appkey = "own";
  expected = common(1000);
  expected->set("ei", base::Value("e"));
  expected->set("ar", base::Value(base::Array::make({base::Value("x")})));
  expected->set("du", base::Value(5));
  expected->set("ky", base::Value("own"));
  expectSame(encode(*args), expected);
}

TEST_F(TallyEventTest, SessionEnvironmentNestsTheEnvironment) {
  auto event = make<TallySessionEnv>();
  auto dict = encode(*event);
  // A session event carries these values inside the nested ev object, so they are absent at the
  // top level.
  EXPECT_FALSE(dict->contains("sv"));
  EXPECT_FALSE(dict->contains("ch"));
  EXPECT_FALSE(dict->contains("av"));
  EXPECT_FALSE(dict->contains("jb"));
  EXPECT_EQ(dict->get("ut"), base::Value(0));
  EXPECT_EQ(json(dict->get("cfg")), R"({"1":{},"2":{}})");
  // The wf value is itself JSON text held in a string, which is why its quotes appear escaped.
  EXPECT_EQ(json(dict->get("ev")),
            R"({"av":"2.5","ch":"appstore","cn":"WIFI","md":"iPhone7,2","mf":"iPhone",)"
            R"("op":"","os":2,"ov":"8.4","pl":"iOS","sr":"750x1334","sv":"1.4.1","tz":"UTC",)"
            R"("wf":"{\"ss\":\"Not Found\",\"bs\":\"Not Found\"}"})");
}

TEST_F(TallyEventTest, SessionEnvironmentMarksAModifiedDeviceAndTheNetwork) {
  device_->setJailbroken(true);
  onCellular();
  start();
  auto event = make<TallySessionEnv>();
  auto dict = encode(*event);
  EXPECT_EQ(dict->get("jb"), base::Value(1));
  EXPECT_EQ(dict->get("ev").asDictionary()->get("cn"), base::Value("CellNetwork"));
  // The context is not restarted here: the same event loses cn on its next encoding, so the
  // connection is read each time.
  offline();
  EXPECT_FALSE(encode(*event)->get("ev").asDictionary()->contains("cn"));
}

TEST_F(TallyEventTest, PageViewsReplaceASelfReferenceWithADash) {
  auto page = make<TallyPageView>();
  page->page = "home";
  page->refer = "home";
  page->duration = 3;
  auto dict = encode(*page);
  EXPECT_EQ(dict->get("pi"), base::Value("home"));
  EXPECT_EQ(dict->get("rf"), base::Value("-"));
  EXPECT_EQ(dict->get("du"), base::Value(3));
  // Encoding writes the dash back into the event, so the stored refer changes and not just the
  // output.
  EXPECT_EQ(page->refer, "-");
  auto first = make<TallyPageView>();
  first->page = "home";
  EXPECT_FALSE(encode(*first)->contains("rf"));
}

TEST_F(TallyEventTest, ErrorsKeepTheirFirstHundredLinesAndCarryTheKokoNumber) {
  context().config().setAccount("acct");
  context().config().setKoko("12345");
  std::string text;
  for (int i = 0; i < 150; ++i) text += "line " + std::to_string(i) + (i < 149 ? "\n" : "");
  auto error = make<TallyErrorEvent>();
  error->error = text;
  error->attr = 1;
  auto dict = encode(*error);
  std::string kept(*dict->get("er").asString());
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 99);
  EXPECT_TRUE(kept.ends_with("line 99"));
  EXPECT_EQ(dict->get("ea"), base::Value(1));
  // errkv is a string that holds JSON, so its keys are reached by a second parse.
  auto errkv = platform::JSONSerialization::JSONObjectWithData(*dict->get("errkv").asString());
  ASSERT_TRUE(errkv.ok());
  EXPECT_EQ(errkv->asDictionary()->get("koko"), base::Value("12345"));
  EXPECT_EQ(errkv->asDictionary()->get("os"), base::Value(2));
  EXPECT_FALSE(errkv->asDictionary()->contains("wf"));

  auto shortError = make<TallyErrorEvent>();
  shortError->error = "a\nb\nc";
  EXPECT_EQ(encode(*shortError)->get("er"), base::Value("a\nb\nc"));
}

TEST_F(TallyEventTest, AccountMonitorAndOtherTypes) {
  auto account = make<TallyAccountEvent>();
  EXPECT_EQ(json(encode(*account)->get("acc")), R"({"t":0})");
  context().tally().startWithAppkey("k");  // the facade refuses tracking before its start
  context().tally().reportAccount("me", 300, "x");
  // The type keeps only its low 8 bits: 300 - 256 = 44. The event made earlier shows the new
  // account below, because encoding takes it from the configuration.
  EXPECT_EQ(context().config().accountType(), 44);
  auto dict = encode(*account);
  EXPECT_EQ(json(dict->get("acc")), R"({"a":"me","e":"x","t":44})");
  EXPECT_EQ(dict->get("koko"), base::Value("me"));
  EXPECT_EQ(dict->get("et"), base::Value(1001));

  auto monitor = make<TallyMonitorStatEvent>();
  monitor->stat = std::make_shared<TallyAppMonitorStat>();
  EXPECT_FALSE(encode(*monitor)->contains("na"));
  monitor->stat->interface = "login";
  // Only the low 32 bits of the time are written, so 2 to the power 32 plus 7 comes out as 7.
  monitor->stat->consumedMilliseconds = (uint64_t{1} << 32) + 7;
  dict = encode(*monitor);
  EXPECT_EQ(dict->get("na"), base::Value("login"));
  EXPECT_EQ(dict->get("sp"), base::Value(1));
  EXPECT_EQ(dict->get("tm"), base::Value(7));
  EXPECT_EQ(monitor->stat->sampling, 1u);

  auto game = make<TallyGameUserEvent>();
  game->uid = "u";
  game->level = "9";
  dict = encode(*game);
  EXPECT_EQ(dict->get("gid"), base::Value("u"));
  EXPECT_EQ(dict->get("lev"), base::Value("9"));
  EXPECT_FALSE(dict->contains("wod"));
}

TEST_F(TallyEventTest, OnlyAnAdvancingEncodingMovesTheIndex) {
  auto event = make<TallyCustomEvent>();
  event->eventID = "e";
  // An advancing encoding raises the index before writing it and a plain one repeats the current
  // number, so the sequence reads 1, 2, 2, 3.
  EXPECT_EQ(encode(*event, false)->get("idx"), base::Value(1));
  EXPECT_EQ(encode(*event, true)->get("idx"), base::Value(2));
  EXPECT_EQ(encode(*event, false)->get("idx"), base::Value(2));
  EXPECT_EQ(encode(*event, true)->get("idx"), base::Value(3));
}

TEST_F(TallyEventTest, UnwritablePropertiesGiveTheEmptyText) {
  auto event = make<TallyCustomEvent>();
  event->eventID = "e";
  // JSON has no date type, so this dictionary cannot be written, and the event gives an empty text
  // rather than a partial one. The encode() helper would fail here, since it expects text that
  // parses.
  event->kvs = base::Dictionary::make({{"date", base::Value(base::Date{5})}});
  EXPECT_EQ(event->toJsonString(context().eventSources()), "");
}

}  // namespace
}  // namespace portico::sdk::stats
