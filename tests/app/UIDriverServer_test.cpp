/*
 * Tests the driver server end to end: a forked child connects to its Unix socket, sends JSON
 * requests one line at a time, and each test compares the reply lines with exact expected text.
 * The fixture builds a window, application and sounds around a fake run loop and creates the
 * server on that loop. Parent and server share one thread, so replies are produced only while the
 * parent runs the loop waiting for the child to end. The child's replies come back through a file
 * and its outcome through its exit status. Tests arrange the UI in the parent before forking the
 * client, then check the replies and the effects on the parent's own objects.
 */
#include "app/UIDriverServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/device/SystemSound.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/PageDialogAlert.h"
#include "platform/ui/PopoverController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

namespace fs = std::filesystem;

// In a child process: connects to `socket`, sends each request line and writes each answer line
// to `record`; exits 0 when every request got an answer, 3 when the server closed first.
[[noreturn]] void runClient(const fs::path& socket, const std::vector<std::string>& requests,
                            const fs::path& record) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above and one byte is held back, so the path stays null-terminated
  // whatever its length.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    _exit(2);
  }
  std::string answers;
  for (const std::string& request : requests) {
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would kill the child, and the caller would see -1 instead of status 3.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      _exit(3);
    }
    // Reading one byte at a time stops exactly at the newline, so the next request goes out only
    // after the previous answer is complete.
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) {
        // The temporary stream is closed, and so flushed, at the end of this statement. That must
        // happen before _exit, which runs no destructors. Answers received before the close are
        // kept.
        std::ofstream(record, std::ios::binary) << answers;
        _exit(3);
      }
      answers += c;
      if (c == '\n') break;
    }
  }
  std::ofstream(record, std::ios::binary) << answers;
  // _exit rather than exit: the child is a fork of the test process and must not run its exit
  // handlers or flush its copied output buffers.
  _exit(0);
}

// Members are built in declaration order and destroyed in reverse. The server therefore goes
// first, while the loop, application and sounds still exist, and the temporary directory goes
// last.
class UIDriverServerTest : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed
  // creation only leaves the server null. That is why the tests begin by asserting that it is not
  // null.
  UIDriverServerTest() {
    window->setRootViewController(root);
    window->makeKeyAndVisible(application);
    auto made = UIDriverServer::create(*loop, socket, application, sounds);
    EXPECT_TRUE(made.ok());
    if (made.ok()) server = std::move(*made);
  }

  // Runs a client process (as `uid` when set) and returns its exit status and what it recorded.
  std::pair<int, std::string> client(const std::vector<std::string>& requests,
                                     std::optional<uid_t> uid = std::nullopt) {
    const fs::path record = dir / "answers";
    // A test may run several clients. Removing the old record keeps an early exit from passing off
    // the previous client's answers as its own.
    fs::remove(record);
    // The child holds the write end of a pipe: its end wakes the loop.
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pid_t pid = fork();
    if (pid == 0) {
      ::close(ends[0]);
      // The user must change before the connection is made, so that the server meets a client with
      // the new uid. Status 4 marks a failed change.
      if (uid && ::setuid(*uid) != 0) _exit(4);
      // This call does not return, so the child never reaches the parent's code below.
      runClient(socket, requests, record);
    }
    ::close(ends[1]);
    // With the parent's copy of the write end closed, the child holds the last one, and its exit
    // makes the read end readable. The callback is empty because waking the loop is all that is
    // wanted.
    auto watch = loop->watchFd(ends[0], platform::kReadable, [](unsigned) {});
    int status = -1;
    // The loop may ask more than once after the child is reaped: remember the answer.
    bool reaped = false;
    // WNOHANG is essential: a blocking wait would stop the loop that has to answer the child, and
    // both sides would hang. A second waitpid on a reaped child returns -1, not its pid, which is
    // why the first success is remembered. The limit of 30 seconds turns a stuck client into a
    // test failure.
    bool done =
        loop->runUntil([&] { return reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid); },
                       std::chrono::seconds(30));
    EXPECT_TRUE(done);
    // The watch ends before its descriptor is closed, so the loop does not keep polling a closed
    // or reused number.
    watch.reset();
    ::close(ends[0]);
    // If the child ended before writing a record, the file cannot be opened and the text is simply
    // empty.
    std::ifstream in(record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A child that did not exit normally is reported as -1, a value no exit status can take.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  portico::testing::TempDir dir;
  fs::path socket = dir / "driver.sock";
  std::shared_ptr<platform::FakeRunLoop> loop = std::make_shared<platform::FakeRunLoop>();
  std::shared_ptr<platform::Application> application = std::make_shared<platform::Application>();
  std::shared_ptr<platform::SystemSound> sounds = std::make_shared<platform::SystemSound>();
  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
  std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();
  std::unique_ptr<UIDriverServer> server;
};

TEST_F(UIDriverServerTest, ScreensTapAndSoundsFromAnotherProcess) {
  ASSERT_NE(server, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  root->setTitle("Home");
  // The angle brackets in the title check that such characters reach the answer unchanged.
  auto alert = std::make_shared<platform::AlertView>(application, "Q <b>", "Sure?");
  alert->addButtonWithTitle("Yes");
  alert->addButtonWithTitle("No");
  // -1 is no button's index, so the final check fails if the delegate is never called.
  int pressed = -1;
  alert->setDelegate({[&](platform::AlertView&, int index) { pressed = index; }});
  alert->show();
  sounds->play(4095);

  // All eight requests share one connection. Status 0 therefore also shows that failed, unknown
  // and malformed requests each get an answer and leave the connection open. The order matters:
  // the second "screens" must no longer list the alert that "No" closed.
  auto [status, answers] = client({
      R"({"cmd":"screens"})",
      R"({"cmd":"tap","index":7})",
      R"({"cmd":"tap","button":"No"})",
      R"({"cmd":"screens"})",
      R"({"cmd":"sounds"})",
      R"({"cmd":"fly"})",
      R"({"cmd":"tap"})",
      "not json",
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      answers,
      R"({"screens":[{"kind":"controller","class":"UIViewController","title":"Home","buttons":[]},)"
      R"({"kind":"alert","title":"Q <b>","message":"Sure?","buttons":["Yes","No"]}]})"
      "\n"
      R"({"ok":false,"error":"The top screen has no such button"})"
      "\n"
      R"({"ok":true})"
      "\n"
      R"({"screens":[{"kind":"controller","class":"UIViewController","title":"Home","buttons":[]}]})"
      "\n"
      R"({"sounds":[4095]})"
      "\n"
      R"({"ok":false,"error":"Unknown command: fly"})"
      "\n"
      R"({"ok":false,"error":"tap needs a \"button\" title or an \"index\""})"
      "\n"
      R"({"ok":false,"error":"The request is not a JSON object"})"
      "\n");
  // Buttons count from 0 in the order they were added: "Yes" is 0 and "No" is 1.
  EXPECT_EQ(pressed, 1);
}

TEST_F(UIDriverServerTest, APagesDialogIsListedAndAnsweredAsAnAlert) {
  ASSERT_NE(server, nullptr);
  root->setTitle("Home");
  platform::PageDialogPresenter present = platform::pageDialogAlert(application);
  std::vector<std::string> answers;
  // "Ann" is the prompt's starting text, and the address supplies the alert's title, of which only
  // the host "site.test" is shown.
  platform::PageDialog prompt{platform::PageDialog::Kind::Prompt, "Your name?", "Ann",
                              "http://site.test/page"};
  std::unique_ptr<platform::WithdrawableAlert> shown = present(
      prompt,
      [&](bool ok, std::string text) { answers.push_back((ok ? "ok " : "cancel ") + text); });
  auto [status, replies] = client({
      R"({"cmd":"screens"})",
      R"({"cmd":"type","field":"","text":"Bo"})",
      R"({"cmd":"tap","button":"OK"})",
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      replies,
      R"({"screens":[{"kind":"controller","class":"UIViewController","title":"Home","buttons":[]},)"
      R"({"kind":"prompt","title":"site.test","message":"Your name?","buttons":["Cancel","OK"],)"
      R"("fields":[{"placeholder":"","text":"Ann"}]}]})"
      "\n"
      R"({"ok":true})"
      "\n"
      R"({"ok":true})"
      "\n");
  // Typing replaces the starting text instead of adding to it, so OK hands back "Bo" and not
  // "AnnBo". The callback ran once.
  EXPECT_EQ(answers, std::vector<std::string>{"ok Bo"});

  // A dialog withdrawn (its page has gone) leaves the screens and answers nothing.
  platform::PageDialog confirm{platform::PageDialog::Kind::Confirm, "Pay?", "", ""};
  shown = present(confirm, [&](bool ok, std::string) { answers.push_back(ok ? "yes" : "no"); });
  EXPECT_EQ(application->alerts().size(), 1u);
  EXPECT_EQ(application->alerts().front()->title(), "This Page");
  EXPECT_EQ(application->alerts().front()->kind(), "confirm");
  // Destroying the handle is what withdraws the dialog, so the handle must be kept for as long as
  // the dialog should stay up.
  shown.reset();
  EXPECT_TRUE(application->alerts().empty());
  // The one entry is still the prompt's; the confirm callback added nothing.
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(UIDriverServerTest, WindowListsTheSplashViewsBottomFirst) {
  ASSERT_NE(server, nullptr);
  auto image = std::make_shared<platform::ImageView>("/b/Default.png");
  image->setTag(1);
  image->setBounds(platform::Rect{{0, 0}, {320, 460}});
  // The reported frame is worked out from centre and bounds: x is 160 - 320/2 = 0 and y is 250 -
  // 460/2 = 20.
  image->setCenter({160, 250});
  // The rotation is reported in a field of its own, and the expected frame keeps its unrotated 320
  // by 460 size.
  image->setRotation(0.5);
  window->addSubview(image);
  // An image view without a picture covers the null image, and hiding it shows that hidden views
  // are still listed.
  auto empty = std::make_shared<platform::ImageView>();
  empty->setHidden(true);
  window->addSubview(empty);
  auto spinner =
      std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::Gray);
  spinner->setTag(2);
  // The spinner is given no size here. The expected corner (150, 230) follows from this centre and
  // a 20 by 20 frame.
  spinner->setCenter({160, 240});
  spinner->startAnimating();
  window->addSubview(spinner);

  auto [status, answers] = client({R"({"cmd":"window"})"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answers,
            R"({"views":[{"tag":0,"kind":"view","hidden":false,"frame":[0.0,0.0,320.0,480.0]},)"
            R"({"tag":1,"kind":"image","hidden":false,"frame":[0.0,20.0,320.0,460.0],)"
            R"("image":"/b/Default.png","rotation":0.5},)"
            R"({"tag":0,"kind":"image","hidden":true,"frame":[0.0,0.0,0.0,0.0],)"
            R"("image":null,"rotation":0.0},)"
            R"({"tag":2,"kind":"spinner","hidden":false,"frame":[150.0,230.0,20.0,20.0],"style":2,)"
            R"("animating":true}],"networkActivityIndicator":false})"
            "\n");
}

TEST_F(UIDriverServerTest, TheWindowTellsTheNetworkIndicatorAndRotateTurnsTheDevice) {
  ASSERT_NE(server, nullptr);
  application->setNetworkActivityIndicatorVisible(true);
  auto device = std::make_shared<platform::DeviceProfile>();
  auto notifications = std::make_shared<platform::NotificationCenter>();
  std::vector<int> heard;
  // The observer reads the device when it is notified, so hearing 3 shows the device had already
  // turned by then.
  platform::ObserverToken observation = notifications->addObserver(
      platform::kDeviceOrientationDidChangeNotification, nullptr,
      [&](const platform::Notification&) { heard.push_back(device->orientation()); });
  // Without a device to turn the request fails.
  EXPECT_EQ(server->answer(R"({"cmd":"rotate","orientation":3})"),
            R"({"ok":false,"error":"The device cannot be turned here"})");
  server->setDevice(device, notifications);
  // One turn is valid, one is out of range, and one has its number inside a string; the last two
  // must get the same refusal.
  auto [status, answers] =
      client({R"({"cmd":"window"})", R"({"cmd":"rotate","orientation":3})",
              R"({"cmd":"rotate","orientation":7})", R"({"cmd":"rotate","orientation":"4"})"});
  EXPECT_EQ(status, 0);
  const std::string refused =
      R"({"ok":false,"error":"rotate needs a whole number \"orientation\" from 1 to 6"})";
  EXPECT_EQ(answers, R"({"views":[{"tag":0,"kind":"view","hidden":false,)"
                     R"("frame":[0.0,0.0,320.0,480.0]}],"networkActivityIndicator":true})"
                     "\n"
                     R"({"ok":true})"
                     "\n" +
                         refused + "\n" + refused + "\n");
  // A single entry shows that the refused requests sent no orientation notification.
  EXPECT_EQ(heard, std::vector<int>{3});
  EXPECT_EQ(device->orientation(), 3);
}

TEST_F(UIDriverServerTest, AScreenInAPopoverTellsItsRectangle) {
  ASSERT_NE(server, nullptr);
  auto content = std::make_shared<platform::ViewController>();
  content->setTitle("Photos");
  platform::PopoverController popover(content);
  // The rectangle passed here is expected back unchanged in the screen's "popover" field.
  popover.presentPopoverFromRect(platform::Rect{{0, 32}, {320, 480}}, root,
                                 platform::kPopoverArrowDirectionAny, true);
  auto [status, answers] = client({R"({"cmd":"screens"})"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      answers,
      R"({"screens":[{"kind":"controller","class":"UIViewController","title":"","buttons":[]},)"
      R"({"kind":"controller","class":"UIViewController","title":"Photos","buttons":[],)"
      R"("popover":[0.0,32.0,320.0,480.0]}]})"
      "\n");
}

// A screen with a disabled button says which of its buttons can be pressed, bar items included;
// a screen whose buttons all work says nothing more than before.
TEST_F(UIDriverServerTest, DisabledButtonsAreMarked) {
  ASSERT_NE(server, nullptr);
  int sent = 0;
  auto form = std::make_shared<platform::ViewController>();
  form->setTitle("Form");
  auto cancel =
      std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel, [] {});
  auto done = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done, [] {});
  done->setEnabled(false);
  form->navigationItem().leftBarButtonItem = cancel;
  form->navigationItem().rightBarButtonItem = done;
  // The button counts its presses, so a tap that got through while it is disabled would show.
  auto send = std::make_shared<platform::Button>("Send", [&sent] { ++sent; });
  send->setEnabled(false);
  form->view()->addSubview(send);
  form->view()->addSubview(std::make_shared<platform::Button>("Help"));
  auto navigation = platform::NavigationController::make(form);
  // The answer lists the form itself as the top screen, not the navigation controller around it.
  root->presentViewController(navigation, false);

  auto [status, answers] = client({R"({"cmd":"screens"})", R"({"cmd":"tap","button":"Send"})"});
  EXPECT_EQ(status, 0);
  // Only the first line is compared. Names and "enabled" flags run in parallel: left bar item,
  // right bar item, then the view's own buttons, so "Done" and "Send" are the two false entries.
  EXPECT_EQ(
      answers.substr(0, answers.find('\n')),
      R"({"screens":[{"kind":"controller","class":"UIViewController","title":"","buttons":[]},)"
      R"({"kind":"controller","class":"UIViewController","title":"Form",)"
      R"("buttons":["Cancel","Done","Send","Help"],"enabled":[true,false,false,true]}]})");
  EXPECT_EQ(sent, 0);
}

TEST_F(UIDriverServerTest, AClientOfAnotherUserIsRefused) {
  ASSERT_NE(server, nullptr);
  // Only root may switch the child to another uid; for anyone else the child would exit with 4.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Open the file permissions, so only the server's own check stands between the two users.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // Connecting to a Unix socket needs write permission on its file. Without this the client would
  // fail at connect with status 2 and never reach the server's check.
  fs::permissions(socket, fs::perms::all);
  auto [status, answers] = client({R"({"cmd":"screens"})"}, 65534);
  EXPECT_EQ(status, 3);  // connected, then closed without an answer
  EXPECT_EQ(answers, "");
  // The server goes on serving its own user.
  auto [ownStatus, ownAnswers] = client({R"({"cmd":"sounds"})"});
  EXPECT_EQ(ownStatus, 0);
  EXPECT_EQ(ownAnswers, "{\"sounds\":[]}\n");
}

}  // namespace
}  // namespace portico::app
