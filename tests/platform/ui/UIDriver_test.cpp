/*
 * Drives an application's screens through UIDriver and checks that what the driver lists agrees
 * with what it can reach. The fixture sets up a key window with a recording root controller; the
 * tests then present controllers, show alerts or add windows, read driver.screens(), whose last
 * entry is the top one, and act on it by name, index or gesture. Results are judged by the
 * life-cycle log, the pressed alerts or a test's own list of actions. Without a renderer the
 * answers come from the model; once a ScriptedDrawing is set on the application they follow what
 * it shows.
 */
#include "platform/ui/UIDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/DrawnViews.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"

namespace portico::platform {
namespace {

using Names = std::vector<std::string>;
using ScreenKind = UIDriver::Screen::Kind;

// Records its life-cycle calls.
class Recorder : public ViewController {
 public:
  // The log belongs to the caller and is shared between recorders, so the order of calls across
  // several controllers can be checked in one list. It must outlive the recorder.
  explicit Recorder(std::string name, std::vector<std::string>* log) : name_(name), log_(log) {}
  // The driver reports this as a screen's className, which lets tests tell recorders apart by the
  // name they were given.
  std::string className() const override { return name_; }
  void viewDidLoad() override { log_->push_back(name_ + ".viewDidLoad"); }
  void viewDidAppear(bool) override { log_->push_back(name_ + ".viewDidAppear"); }
  void viewWillDisappear(bool) override { log_->push_back(name_ + ".viewWillDisappear"); }
  // The only entry that keeps the animated flag, so a test can see that the argument of a
  // dismissal or pop reached the controller that left.
  void viewDidDisappear(bool animated) override {
    log_->push_back(name_ + ".viewDidDisappear " + (animated ? "animated" : "still"));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class UIDriverTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the driver exists before the
  // application has a window. The handler is set first and so is in place for every later change
  // of screens.
  UIDriverTest() {
    application->setScreensChangedHandler([this] { ++changes; });
    window->setRootViewController(root);
    window->makeKeyAndVisible(application);
  }

  // Builds an alert but does not show it. A press is recorded as title, button index in the order
  // added, and whether the alert was still visible at that moment, as in "Second:1:gone".
  std::shared_ptr<AlertView> alert(std::string title, Names buttons) {
    auto view = std::make_shared<AlertView>(application, std::move(title), "message");
    for (auto& b : buttons) view->addButtonWithTitle(b);
    view->setDelegate({[this](AlertView& a, int index) {
      pressed.push_back(a.title() + ":" + std::to_string(index) + ":" +
                        (a.isVisible() ? "visible" : "gone"));
    }});
    return view;
  }

  // Gives the stack from the bottom up, one name per screen. Alerts carry their title behind
  // "alert ", so they cannot be mistaken for a controller's class name.
  Names tops() const {
    Names out;
    for (const auto& s : driver.screens())
      out.push_back(s.kind == ScreenKind::Alert ? "alert " + s.title : s.className);
    return out;
  }

  // The order of these members matters: the driver is made from the application, and the root is
  // given the address of the log.
  std::shared_ptr<Application> application = std::make_shared<Application>();
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect{{0, 0}, {320, 480}});
  std::vector<std::string> log;
  std::shared_ptr<Recorder> root = std::make_shared<Recorder>("Root", &log);
  UIDriver driver{application};
  int changes = 0;
  std::vector<std::string> pressed;
};

TEST_F(UIDriverTest, TheStackFollowsPresentationAndAlerts) {
  EXPECT_EQ(tops(), Names{"Root"});
  auto browser = std::make_shared<Recorder>("Browser", &log);
  browser->setTitle("Page");
  bool tapped = false;
  browser->navigationItem().rightBarButtonItem =
      std::make_shared<BarButtonItem>("Exit", BarButtonItemStyle::Bordered, [&] { tapped = true; });
  browser->navigationItem().leftBarButtonItem =
      std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [] {});
  auto navigation = NavigationController::make(browser);
  // Only an increase is checked, not its size, so a presentation may report more than one change.
  int before = changes;
  root->presentViewController(navigation, true);
  EXPECT_GT(changes, before);
  EXPECT_TRUE(root->lastTransitionAnimated());
  EXPECT_EQ(navigation->presentingViewController(), root);
  EXPECT_EQ(browser->navigationController(), navigation);

  auto screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].className, "Browser");  // a navigation controller shows its top
  EXPECT_EQ(screens[1].title, "Page");
  EXPECT_EQ(screens[1].buttons, (Names{"Done", "Exit"}));  // left, then right; untitled by label

  // An alert over the browser is above it; dismissing the browser under it leaves the alert.
  auto first = alert("First", {"Yes", "No"});
  first->show();
  EXPECT_EQ(tops(), (Names{"Root", "Browser", "alert First"}));
  // The alert is on top, yet the browser beneath it goes. The driver's list must lose its middle
  // entry and keep the alert.
  root->dismissModalViewControllerAnimated(false);
  EXPECT_EQ(tops(), (Names{"Root", "alert First"}));
  EXPECT_FALSE(root->lastTransitionAnimated());
  EXPECT_EQ(navigation->presentingViewController(), nullptr);
  // The root has only its load in the log: being covered and uncovered gives it no appear or
  // disappear call. The calls go to the browser, not to a record of the navigation controller
  // around it.
  EXPECT_EQ(log, (Names{"Root.viewDidLoad", "Browser.viewDidLoad", "Browser.viewDidAppear",
                        "Browser.viewWillDisappear", "Browser.viewDidDisappear still"}));
  // Listing "Exit" among the buttons must not press it.
  EXPECT_FALSE(tapped);

  // The last alert shown is on top; each answers its own delegate after leaving the screen.
  auto second = alert("Second", {"A", "B", "C"});
  second->show();
  EXPECT_EQ(tops(), (Names{"Root", "alert First", "alert Second"}));
  // "B" is the second button of the top alert, so its index is 1. That press removes the alert,
  // which is why the next tap, given as an index alone, lands on the other one. Both entries say
  // "gone" because an alert leaves the screen before its delegate hears of the press.
  ASSERT_TRUE(driver.tap("B").ok());
  EXPECT_TRUE(driver.tap(1).ok());  // now First's "No"
  EXPECT_EQ(pressed, (Names{"Second:1:gone", "First:1:gone"}));
  EXPECT_EQ(tops(), Names{"Root"});
}

TEST_F(UIDriverTest, TapsReachOnlyTheTopScreenAndEnabledButtons) {
  std::vector<std::string> taps;
  auto screen = std::make_shared<Recorder>("Form", &log);
  auto ok = std::make_shared<Button>("OK", [&] { taps.push_back("OK"); });
  auto icon = std::make_shared<Button>("", [&] { taps.push_back("icon"); });
  // With an empty title, this label becomes the button's name, both in the list and for tap.
  icon->setAccessibilityLabel("Close");
  auto off = std::make_shared<Button>("Off", [&] { taps.push_back("Off"); });
  off->setEnabled(false);
  screen->view()->addSubview(ok);
  screen->view()->addSubview(icon);
  screen->view()->addSubview(off);
  auto webView = std::make_shared<FakeWebView>();
  screen->view()->addWebView(webView);
  webView->navigate("https://example.test/a%20b?q=1", NavigationType::Other);
  root->presentViewController(screen, false);

  auto screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  // A disabled button is still listed, in its place among the others, although tapping it fails.
  // The indexes used below count over this same list.
  EXPECT_EQ(screens[1].buttons, (Names{"OK", "Close", "Off"}));
  EXPECT_EQ(screens[1].url, "https://example.test/a%20b?q=1");
  // A screen without a web view has no address at all, which is different from an empty one.
  EXPECT_EQ(screens[0].url, std::nullopt);

  // Each case sets either the title or the index, and the loop picks the matching tap by whether
  // there is a title. A case with neither would read an empty optional.
  struct Case {
    std::optional<std::string> title;
    std::optional<size_t> index;
    bool ok;
  };
  // Three buttons are listed, so index 0 is "OK" and index 3 is the first one past the end. "Off"
  // is found but disabled, "Nope" does not exist; both come back as errors, not as silent
  // successes.
  const Case cases[] = {{"Close", {}, true}, {{}, 0, true},  {"Off", {}, false},
                        {"Nope", {}, false}, {{}, 3, false}, {"OK", {}, true}};
  for (const Case& c : cases) {
    base::Status status = c.title ? driver.tap(*c.title) : driver.tap(*c.index);
    EXPECT_EQ(status.ok(), c.ok) << c.title.value_or("#" + std::to_string(c.index.value_or(0)));
    if (!status.ok()) {
      EXPECT_EQ(status.error().domain(), kUIDriverErrorDomain);
    }
  }
  // The successful taps in order: "Close" runs the icon's action, index 0 and then the title "OK"
  // run the other. The failed ones left no trace.
  EXPECT_EQ(taps, (Names{"icon", "OK", "OK"}));

  // The presented screen can dismiss itself; then the root is on top.
  screen->dismissModalViewControllerAnimated(true);
  EXPECT_EQ(tops(), Names{"Root"});
  // The button went away with its screen, and the driver does not look for it anywhere else.
  EXPECT_FALSE(driver.tap("OK").ok());
}

TEST_F(UIDriverTest, NavigationStacksPushAndPop) {
  auto first = std::make_shared<Recorder>("First", &log);
  first->setTitle("One");
  auto second = std::make_shared<Recorder>("Second", &log);
  second->setTitle("Two");
  auto navigation = NavigationController::make(first);
  root->presentViewController(navigation, false);
  navigation->pushViewController(second, true);
  EXPECT_EQ(driver.screens().back().title, "Two");
  // Two controllers are on the stack but only one view is in the container: the covered
  // controller's view is taken out, not just hidden behind the new one.
  EXPECT_EQ(navigation->view()->subviews().size(), 1u);
  EXPECT_EQ(navigation->popViewControllerAnimated(true), second);
  // Popping the last controller is refused with a null result and no life-cycle calls, so the log
  // below still ends with the first pop.
  EXPECT_EQ(navigation->popViewControllerAnimated(true), nullptr);  // the root stays
  EXPECT_EQ(driver.screens().back().title, "One");
  EXPECT_EQ(log.back(), "Second.viewDidDisappear animated");
}

TEST_F(UIDriverTest, ToolbarsHiddenBarsAndWindowsAsAUserSeesThem) {
  // The reader's bar: Cancel, a flexible space, an info button as custom view.
  std::vector<std::string> taps;
  auto screen = std::make_shared<Recorder>("Reader", &log);
  auto toolbar = std::make_shared<Toolbar>(Rect{{0, 426}, {320, 54}});
  auto info = std::make_shared<Button>("", [&] { taps.push_back("info"); });
  info->setAccessibilityLabel("Info");
  // The flexible space needs no action, since it is never offered as a button. The custom view is
  // pressed through its own action, not one on the item.
  toolbar->setItems({std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel,
                                                     [&] { taps.push_back("cancel"); }),
                     std::make_shared<BarButtonItem>(BarButtonSystemItem::FlexibleSpace, nullptr),
                     BarButtonItem::withCustomView(info)});
  screen->view()->addSubview(toolbar);
  auto hiddenButton = std::make_shared<Button>("Hidden", [] {});
  hiddenButton->setHidden(true);
  screen->view()->addSubview(hiddenButton);
  root->presentViewController(screen, true);
  // Three items and a hidden button give two names: the system item goes by its label, the custom
  // view by its accessibility label, and the space and the hidden button drop out.
  EXPECT_EQ(driver.screens().back().buttons, (Names{"Cancel", "Info"}));
  ASSERT_TRUE(driver.tap("Info").ok());
  ASSERT_TRUE(driver.tap("Cancel").ok());
  EXPECT_EQ(taps, (Names{"info", "cancel"}));
  root->dismissModalViewControllerAnimated(false);
  EXPECT_EQ(log, (Names{"Root.viewDidLoad", "Reader.viewDidLoad", "Reader.viewDidAppear",
                        "Reader.viewWillDisappear", "Reader.viewDidDisappear still"}));

  // A hidden navigation bar offers no buttons; the item's own title wins over the controller's.
  auto page = std::make_shared<Recorder>("Kit", &log);
  page->setTitle("Controller");
  page->navigationItem().title = "Item";
  page->navigationItem().leftBarButtonItem =
      std::make_shared<BarButtonItem>("关闭", BarButtonItemStyle::Bordered, [] {});
  auto navigation = NavigationController::make(page);
  navigation->setNavigationBarBackgroundImage("/bundle/bar.png");
  // This window lies wholly to the left of the screen. No renderer is set here, so its position
  // does not matter and its screens are listed all the same.
  auto kit = std::make_shared<Window>(Rect{{-320, 0}, {320, 480}});
  kit->setRootViewController(navigation);
  kit->makeKeyAndVisible(application);
  // From here the list starts with the new window's root, because the driver follows the key
  // window and not the first one.
  EXPECT_EQ(driver.screens().front().title, "Item");
  EXPECT_EQ(driver.screens().front().buttons, Names{"关闭"});
  // Hiding the bar takes its items out of the list but keeps its settings, as the background image
  // path checked next shows.
  navigation->setNavigationBarHidden(true, false);
  EXPECT_TRUE(driver.screens().front().buttons.empty());
  EXPECT_EQ(navigation->navigationBar().backgroundImagePath, "/bundle/bar.png");

  auto windows = driver.windows();
  // Windows are listed in the order they were made visible. Making the second one key took that
  // role from the first, which stays in the list.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].root, "Root");
  EXPECT_FALSE(windows[0].key);
  EXPECT_EQ(windows[1].root, "Kit");
  EXPECT_TRUE(windows[1].key);
  EXPECT_EQ(windows[1].frame, (Rect{{-320, 0}, {320, 480}}));
  ASSERT_EQ(windows[1].views.size(), 1u);
  EXPECT_EQ(windows[1].views[0].kind, "view");
  // Hiding the window is paired with making the other one key, after which the driver is back at
  // the fixture's root.
  kit->setHidden(true);
  window->makeKeyWindow();
  EXPECT_EQ(driver.screens().front().className, "Root");
}

TEST_F(UIDriverTest, PinchesDragsAndZoomsReachTheTopScreen) {
  auto screen = std::make_shared<Recorder>("Head", &log);
  auto scroll = std::make_shared<ScrollView>(Rect{{0, 0}, {320, 480}});
  auto picture = std::make_shared<View>(Rect{{0, 0}, {640, 480}});
  scroll->addSubview(picture);
  std::vector<std::string> events;
  // The delegate is filled by position: the first function names the view to zoom, the second
  // hears a drag begin. The remaining ones stay empty, and the drag below must work without them.
  scroll->setDelegate(
      {[picture](ScrollView&) { return picture; }, [&](ScrollView&) { events.push_back("drag"); }});
  scroll->setMinimumZoomScale(0.5);
  scroll->setMaximumZoomScale(2);
  // The content is twice as wide as the view, which leaves 640 - 320 = 320 points of horizontal
  // travel. The drag of 100 stays inside that and does not spring back.
  scroll->setContentSize({640, 480});
  screen->view()->addSubview(scroll);
  auto pinch = std::make_shared<PinchGestureRecognizer>();
  double pinched = 0;
  pinch->setAction([&] { pinched = pinch->scale(); });
  screen->view()->addGestureRecognizer(pinch);

  // Gestures without a target on the top screen come back as errors. The scroll view and
  // recognizer exist already but are not on any presented screen yet.
  EXPECT_FALSE(driver.pinch(1.5).ok());  // the root screen has none
  EXPECT_FALSE(driver.drag(1, 1).ok());
  root->presentViewController(screen, false);
  ASSERT_TRUE(driver.pinch(1.5).ok());
  EXPECT_EQ(pinched, 1.5);
  ASSERT_TRUE(driver.drag(-100, 0).ok());
  // A finger moving left by 100 raises the offset by 100.
  EXPECT_EQ(scroll->contentOffset().x, 100);
  EXPECT_EQ(events, Names{"drag"});
  // A scale above the maximum is still a success and is clamped to 2, whereas zero is refused
  // outright and not raised to the minimum of 0.5.
  ASSERT_TRUE(driver.zoom(4).ok());
  EXPECT_EQ(scroll->zoomScale(), 2);
  EXPECT_FALSE(driver.zoom(0).ok());
  pinch->setEnabled(false);
  EXPECT_FALSE(driver.pinch(2).ok());
  // The action refers to local variables of this test, so it is taken out before they go.
  pinch->setAction({});
}

// A renderer that draws everything but what a test hides: with widgets of their own, but for the
// views it paints, a point to the right of their model frames; no web view. Counts the drawings
// it was asked for.
class ScriptedDrawing : public DrawnViews {
 public:
  void update() override { ++updates; }
  // No place at all means the object has no widget of its own, and paintedPlace answers for it.
  // Otherwise the flag tells whether it is seen; the rectangle is left empty, so tests may not
  // rely on frames from here.
  std::optional<Place> placeOf(const std::shared_ptr<const void>& object) override {
    if (among(painted, object)) return std::nullopt;
    return Place{{}, !among(unseen, object)};
  }
  std::optional<Place> placeOfWebView(WebView&) override { return std::nullopt; }
  // The shift by one point makes a frame that came from the renderer differ from the model's, so a
  // test can tell which one it was given.
  std::optional<Place> paintedPlace(const std::shared_ptr<Window>&, const Rect& rect) override {
    return Place{{{rect.origin.x + 1, rect.origin.y}, rect.size}, true};
  }
  // A window counts as shown unless its left edge is negative. That suits windows parked at -320;
  // one only partly off the left side would count as hidden too.
  std::optional<Place> placeOfWindow(const std::shared_ptr<Window>& window) override {
    return Place{window->frame(), window->frame().origin.x >= 0};
  }

  std::vector<std::shared_ptr<const void>> unseen;
  std::vector<std::shared_ptr<const void>> painted;
  int updates = 0;

 private:
  // Two pointers match when they share ownership, whatever type or address each was converted
  // from. An empty pointer matches only another empty one, so a null entry in the list hides no
  // real object.
  static bool among(const std::vector<std::shared_ptr<const void>>& objects,
                    const std::shared_ptr<const void>& object) {
    return std::any_of(objects.begin(), objects.end(), [&](const auto& o) {
      return !o.owner_before(object) && !object.owner_before(o);
    });
  }
};

// While a renderer draws, a screen lists (and the driver reaches) only the bar items, buttons,
// toolbar items, fields and rows it drew where a person sees them, each drawn anew first; an
// alert whose dialog is not up offers nothing yet.
TEST_F(UIDriverTest, OnlyWhatTheRendererShowsIsListedAndReached) {
  auto drawing = std::make_shared<ScriptedDrawing>();
  application->setDrawnViews(drawing);
  Names done;
  auto page = std::make_shared<Recorder>("Form", &log);
  auto save = std::make_shared<BarButtonItem>("Save", BarButtonItemStyle::Done,
                                              [&] { done.push_back("Save"); });
  page->navigationItem().rightBarButtonItem = save;
  auto go = std::make_shared<Button>("Go", [&] { done.push_back("Go"); });
  go->setFrame({{0, 0}, {50, 20}});
  auto toolbar = std::make_shared<Toolbar>(Rect{{0, 420}, {320, 44}});
  auto share = std::make_shared<BarButtonItem>("Share", BarButtonItemStyle::Bordered,
                                               [&] { done.push_back("Share"); });
  toolbar->setItems({share});
  auto field = std::make_shared<TextField>();
  field->setPlaceholder("Name");
  auto table = std::make_shared<TableView>(Rect{{0, 100}, {320, 200}}, TableView::Style::Plain);
  const Names people{"Ann", "Bo"};
  table->setDataSource({[] { return 1; }, [&](int) { return 2; },
                        [&](int, int row) -> std::shared_ptr<View> {
                          return std::make_shared<Label>(people[static_cast<size_t>(row)]);
                        }});
  // The data source makes a new label on each call, so the table is loaded once, before the cases
  // take its first cell. Reloading later would put other objects in the rows than the one marked
  // as hidden.
  table->reloadData();
  table->setOnSelectRow([&](int, int row) { done.push_back(people[static_cast<size_t>(row)]); });
  for (const std::shared_ptr<View>& view :
       std::vector<std::shared_ptr<View>>{go, toolbar, field, table}) {
    page->view()->addSubview(view);
  }
  root->presentViewController(NavigationController::make(page), false);

  struct Case {
    const char* what;
    std::shared_ptr<const void> hidden;
    Names buttons;
    Names fields;
    Names rows;
  };
  // Each case hides one object and lists what must remain. For example, hiding the first cell
  // leaves the buttons and the field as they are and only "Bo" among the rows.
  const std::vector<Case> cases = {
      {"nothing", nullptr, {"Save", "Go", "Share"}, {"Name"}, {"Ann", "Bo"}},
      {"the bar's item", save, {"Go", "Share"}, {"Name"}, {"Ann", "Bo"}},
      {"a button", go, {"Save", "Share"}, {"Name"}, {"Ann", "Bo"}},
      {"a toolbar's item", share, {"Save", "Go"}, {"Name"}, {"Ann", "Bo"}},
      {"a field", field, {"Save", "Go", "Share"}, {}, {"Ann", "Bo"}},
      {"a row", table->cellForRow(0, 0), {"Save", "Go", "Share"}, {"Name"}, {"Bo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole list is replaced, so the object hidden in the previous case shows again.
    drawing->unseen = {c.hidden};
    done.clear();
    // Kept to prove that reading the screens makes the renderer draw again, rather than answer
    // from an earlier drawing.
    const int updates = drawing->updates;
    UIDriver::Screen top = driver.screens().back();
    EXPECT_EQ(top.buttons, c.buttons);
    Names fields;
    for (const auto& f : top.fields) fields.push_back(f.placeholder);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(top.rows, c.rows);
    EXPECT_GT(drawing->updates, updates);
    // What is not listed is not reached either.
    for (const char* name : {"Save", "Go", "Share"}) (void)driver.tap(name);
    (void)driver.select("Ann");
    // The buttons are tapped in the order they are listed and the row is selected last, so the
    // expected actions are the case's buttons followed by "Ann" if she is still the first row.
    // Every case keeps at least one row, which front() needs.
    Names reached;
    for (const auto& name : c.buttons) reached.push_back(name);
    if (c.rows.front() == "Ann") reached.push_back("Ann");
    EXPECT_EQ(done, reached);
    // The field is found by its placeholder. Only the case that hides it has an empty list, and
    // there typing must fail.
    EXPECT_EQ(driver.type("Name", "Al").ok(), !c.fields.empty());
  }
  root->dismissModalViewControllerAnimated(false);

  auto question = alert("Sure?", {"No", "Yes"});
  question->show();
  // The alert is already the top screen but has no visible dialog. It is listed with no buttons,
  // and a tap must not press one before a person could.
  drawing->unseen = {question};
  EXPECT_TRUE(driver.screens().back().buttons.empty());
  EXPECT_FALSE(driver.tap("Yes").ok());
  drawing->unseen.clear();
  EXPECT_EQ(driver.screens().back().buttons, (Names{"No", "Yes"}));
  EXPECT_TRUE(driver.tap("Yes").ok());
}

// While a renderer draws, a screen's texts are told as it draws them: a title, a prompt, an
// alert's title and message, and the names of buttons and rows longer than it shows are cut with
// their "…", and taps and selections find them by that text (an alert's own buttons are short).
// Without a renderer the model's texts are told whole.
TEST_F(UIDriverTest, TextsAreToldAsTheRendererDrawsThem) {
  // Each of these texts is longer than 4096 characters, the button title by just one. The prompt's
  // "To: " counts towards the limit, so 4092 of its digits remain.
  const std::string title(5000, 't');
  const std::string prompt = "To: " + std::string(7000, '1');
  const std::string save(4097, 's');
  const std::string go(6000, 'g');
  const std::string row(4500, 'r');
  const std::string message(9000, 'm');
  Names done;
  auto page = std::make_shared<Recorder>("Form", &log);
  page->navigationItem().title = title;
  page->navigationItem().prompt = prompt;
  page->navigationItem().rightBarButtonItem = std::make_shared<BarButtonItem>(
      save, BarButtonItemStyle::Done, [&] { done.push_back("save"); });
  page->view()->addSubview(std::make_shared<Button>(go, [&] { done.push_back("go"); }));
  auto table = std::make_shared<TableView>(Rect{{0, 100}, {320, 200}}, TableView::Style::Plain);
  table->setDataSource(
      {[] { return 1; }, [](int) { return 1; },
       [&](int, int) -> std::shared_ptr<View> { return std::make_shared<Label>(row); }});
  table->reloadData();
  table->setOnSelectRow([&](int, int) { done.push_back("row"); });
  page->view()->addSubview(table);
  root->presentViewController(NavigationController::make(page), false);

  // Both passes use the same page. The first has no renderer and the second sets one, so only the
  // drawing can account for a difference.
  for (const bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "drawn" : "not drawn");
    application->setDrawnViews(drawn ? std::make_shared<ScriptedDrawing>() : nullptr);
    // The expected text. Cutting by bytes is right here because the texts are plain ASCII, one
    // byte to a character.
    auto told = [&](const std::string& text) {
      return drawn ? text.substr(0, 4096) + "\xE2\x80\xA6" : text;
    };
    done.clear();
    UIDriver::Screen form = driver.screens().back();
    EXPECT_EQ(form.title, told(title));
    EXPECT_EQ(form.prompt, told(prompt));
    EXPECT_EQ(form.buttons, (Names{told(save), told(go)}));
    EXPECT_EQ(form.rows, Names{told(row)});
    EXPECT_TRUE(driver.tap(told(save)).ok());
    EXPECT_TRUE(driver.tap(told(go)).ok());
    EXPECT_TRUE(driver.select(told(row)).ok());
    // A person cannot name a button by more than it shows.
    EXPECT_EQ(driver.tap(go).ok(), !drawn);
    // Without a renderer the full title is the listed name, so the extra tap works and adds a
    // second "go". With one, that tap finds nothing and the list stays at three.
    EXPECT_EQ(done, drawn ? (Names{"save", "go", "row"}) : (Names{"save", "go", "row", "go"}));

    auto question = std::make_shared<AlertView>(application, title, message);
    question->addButtonWithTitle("Fine");
    question->setDelegate(
        {[&](AlertView&, int index) { done.push_back("answered " + std::to_string(index)); }});
    question->show();
    UIDriver::Screen shown = driver.screens().back();
    EXPECT_EQ(shown.title, told(title));
    EXPECT_EQ(shown.message, told(message));
    // This press also takes the alert away, so the second pass finds the form on top again.
    EXPECT_TRUE(driver.tap("Fine").ok());
    EXPECT_EQ(done.back(), "answered 0");
  }
}

// While a renderer draws, a window's views are told where it drew them and hidden where a person
// does not see them, and a window is hidden where none of it shows.
TEST_F(UIDriverTest, WindowViewsAreToldWhereTheRendererDrewThem) {
  auto drawing = std::make_shared<ScriptedDrawing>();
  application->setDrawnViews(drawing);
  auto image = std::make_shared<ImageView>("/bundle/splash.png");
  image->setFrame({{0, 0}, {320, 480}});
  auto page = std::make_shared<FakeWebView>();
  auto host = std::make_shared<View>(Rect{{0, 0}, {320, 480}});
  // The web view sits inside a plain view, and it is this host that the driver reports, with the
  // kind "webview".
  host->addWebView(page);
  auto label = std::make_shared<Label>("Covered");
  window->addSubview(image);
  window->addSubview(host);
  window->addSubview(label);
  drawing->unseen = {label};
  // These two have no widgets of their own, so their places come from paintedPlace. The image's
  // frame therefore starts at x = 1 in the answer, although the model says 0.
  drawing->painted = {image, root->view()};
  std::vector<UIDriver::WindowView> views = driver.windowViews();
  ASSERT_EQ(views.size(), 4u);  // the root's view first
  EXPECT_EQ(views[1].frame, (Rect{{1, 0}, {320, 480}}));
  EXPECT_FALSE(views[1].hidden);
  EXPECT_EQ(views[2].kind, "webview");
  // The host itself is not marked unseen. It is told as hidden because the renderer gives no place
  // for its web view.
  EXPECT_TRUE(views[2].hidden);
  EXPECT_TRUE(views[3].hidden);

  // Made visible and key, but lying off the left side, so the renderer's answer outweighs the
  // model's and the window is told as hidden.
  auto aside = std::make_shared<Window>(Rect{{-320, 0}, {320, 480}});
  aside->makeKeyAndVisible(application);
  std::vector<UIDriver::WindowInfo> windows = driver.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_FALSE(windows[0].hidden);
  EXPECT_TRUE(windows[1].hidden);
}

// An application without windows gives an empty list, and a tap by index returns an error instead
// of reaching into that list.
TEST(UIDriverStandaloneTest, NoKeyWindowMeansNoScreens) {
  UIDriver driver(std::make_shared<Application>());
  EXPECT_TRUE(driver.screens().empty());
  EXPECT_FALSE(driver.tap(0).ok());
}

}  // namespace
}  // namespace portico::platform
