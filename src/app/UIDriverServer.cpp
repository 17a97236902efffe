/*
 * Listens on a Unix socket and lets a local program inspect and operate the application's screens
 * by sending JSON objects, one to a line. create() binds the socket and watches it on the run
 * loop, and acceptAll() turns each connection into an entry of clients_, keyed by its descriptor.
 * onClientEvent() gathers bytes and passes each complete line to answer(), which works through a
 * UIDriver and returns the reply as JSON text; flush() sends it, waiting for the socket when it is
 * full. Answering or sending may close a client, so the code looks the descriptor up in clients_
 * again after such a call before using the entry.
 */
#include "app/UIDriverServer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/Log.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SystemSound.h"
#include "platform/json/JSONSerialization.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"

namespace portico::app {
namespace {

constexpr const char* kErrorDomain = "PorticoUIDriverErrorDomain";

// The errno value serves twice: as the error's code and, through strerror, as the end of its text.
// The caller passes it in because a later system call may overwrite errno.
base::Error socketError(std::string_view what, const std::filesystem::path& path, int posixError) {
  return base::Error::withDescription(
      kErrorDomain, posixError,
      std::string(what) + " " + path.string() + ": " + std::strerror(posixError));
}

// A refused request is an ordinary reply, {"ok":false,"error":"..."}; the connection stays open
// for the next one.
base::Value failure(std::string message) {
  return base::Value(base::Dictionary::make(
      {{"ok", base::Value(false)}, {"error", base::Value(std::move(message))}}));
}

base::Value textArray(const std::vector<std::string>& texts) {
  base::ArrayRef array = base::Array::make();
  for (const std::string& text : texts) array->append(base::Value(text));
  return base::Value(array);
}

// {"tag","kind","hidden","frame":[x,y,w,h]} plus "image" and "rotation" for images, "style" and
// "animating" for spinners.
base::Value describe(const platform::UIDriver::WindowView& view) {
  const platform::Rect& f = view.frame;
  base::DictionaryRef out = base::Dictionary::make(
      {{"tag", base::Value(int64_t{view.tag})},
       {"kind", base::Value(view.kind)},
       {"hidden", base::Value(view.hidden)},
       {"frame", base::makeArray({f.origin.x, f.origin.y, f.size.width, f.size.height})}});
  // The keys depend on the kind, so a reader must look at "kind" first. An image without a name
  // still gets an "image" key, with an empty value.
  if (view.kind == "image") {
    out->set("image", view.image ? base::Value(*view.image) : base::Value());
    out->set("rotation", base::Value(view.rotation));
  } else if (view.kind == "spinner") {
    out->set("style", base::Value(int64_t{view.style}));
    out->set("animating", base::Value(view.animating));
  }
  return base::Value(out);
}

base::Value describe(const platform::UIDriver::WindowInfo& window) {
  const platform::Rect& f = window.frame;
  base::ArrayRef views = base::Array::make();
  for (const auto& view : window.views) views->append(describe(view));
  base::DictionaryRef out = base::Dictionary::make(
      {{"level", base::Value(window.level)},
       {"frame", base::makeArray({f.origin.x, f.origin.y, f.size.width, f.size.height})},
       {"key", base::Value(window.key)},
       {"hidden", base::Value(window.hidden)},
       {"root", base::Value(window.root)},
       {"views", base::Value(views)}});
  return base::Value(out);
}

// The number under `key` of `command`, when it is one.
std::optional<double> numberOf(const base::DictionaryRef& command, const char* key) {
  // Integers are widened, so 2 and 2.0 give the same number. A missing key and a value of another
  // type, such as the string "2", both give nullopt, which callers answer with their usage
  // message.
  const base::Value* value = command->find(key);
  if (value == nullptr) return std::nullopt;
  if (value->isInteger()) return static_cast<double>(value->intValue());
  if (value->isReal()) return value->doubleValue();
  return std::nullopt;
}

// Text fields by placeholder; what a secure field holds is not told.
base::Value describeFields(const std::vector<platform::UIDriver::Screen::Field>& fields) {
  base::ArrayRef out = base::Array::make();
  for (const auto& f : fields) {
    base::DictionaryRef field =
        base::Dictionary::make({{"placeholder", base::Value(f.placeholder)}});
    // A secure field is listed without a "text" key, while an empty ordinary field has "text":"",
    // so a client can tell the two apart.
    if (!f.secure) field->set("text", base::Value(f.text));
    out->append(base::Value(field));
  }
  return base::Value(out);
}

base::Value describe(const platform::UIDriver::Screen& screen) {
  base::DictionaryRef out = base::Dictionary::make();
  // An alert and a controller share "kind", "title" and "buttons"; the remaining keys differ.
  // Optional parts are left out when they have no content, so a missing key means there is nothing
  // to tell.
  if (screen.kind == platform::UIDriver::Screen::Kind::Alert) {
    out->set("kind", base::Value(screen.alertKind.empty() ? "alert" : screen.alertKind));
    out->set("title", base::Value(screen.title));
    out->set("message", base::Value(screen.message));
    out->set("buttons", textArray(screen.buttons));
    if (!screen.fields.empty()) out->set("fields", describeFields(screen.fields));
  } else {
    out->set("kind", base::Value("controller"));
    out->set("class", base::Value(screen.className));
    out->set("title", base::Value(screen.title));
    out->set("buttons", textArray(screen.buttons));
    // Whether each button can be pressed, told only for screens with a disabled one.
    const std::vector<bool>& enabled = screen.buttonsEnabled;
    // The flags are written for the whole screen or not at all: {true, false} gives
    // "enabled":[true,false], and {true, true} gives no key.
    if (std::find(enabled.begin(), enabled.end(), false) != enabled.end()) {
      base::ArrayRef flags = base::Array::make();
      for (bool flag : enabled) flags->append(base::Value(flag));
      out->set("enabled", base::Value(flags));
    }
    if (screen.url) out->set("url", base::Value(*screen.url));
    if (!screen.prompt.empty()) out->set("prompt", base::Value(screen.prompt));
    if (!screen.fields.empty()) out->set("fields", describeFields(screen.fields));
    if (!screen.rows.empty()) out->set("rows", textArray(screen.rows));
    if (const auto& r = screen.popover) {
      out->set("popover",
               base::makeArray({r->origin.x, r->origin.y, r->size.width, r->size.height}));
    }
  }
  return base::Value(out);
}

}  // namespace

// What the server holds for one connection. The descriptor is not in here: it is the key in
// clients_, and closeClient() closes it.
struct UIDriverServer::Client {
  std::unique_ptr<platform::FdWatch> watch;
  // Bytes received but not yet taken as a request; between events this is at most the start of an
  // unfinished line.
  std::string in;
  // Reply bytes the socket has not yet accepted, in the order of the requests.
  std::string out;
  // Whether the present watch also asks for writability, so that flush() registers anew only when
  // that changes.
  bool writing = false;
};

base::Result<std::unique_ptr<UIDriverServer>> UIDriverServer::create(
    platform::RunLoop& loop, const std::filesystem::path& path,
    std::shared_ptr<platform::Application> application,
    std::shared_ptr<platform::SystemSound> sounds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for the terminating zero, which the zeroed address supplies: with a
  // sun_path of 108 bytes the longest path is 107. An empty path is refused too, since a leading
  // zero byte would name an abstract socket, which has no file.
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return socketError("Path too long:", path, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError("Cannot make a socket for", path, errno);
  // A socket left by a run that ended is replaced; only a socket is removed.
  struct stat st;
  // lstat does not follow a link, so a link or an ordinary file at the path stays, and bind then
  // fails with EADDRINUSE.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // The socket file is made private from the start: no other user may connect even briefly.
  mode_t previous = ::umask(0177);
  // Under the umask 0177 the file is created with at most mode 0600. The umask belongs to the
  // whole process, so it is put back right after, and bind's errno is kept first for the message.
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    // The error is picked before close, which may change errno. When bind succeeded, errno is that
    // of chmod or listen, whichever stopped the chain.
    int e = bound != 0 ? bindError : errno;
    ::close(fd);
    return socketError("Cannot listen at", path, e);
  }
  std::unique_ptr<UIDriverServer> server(
      new UIDriverServer(loop, fd, path, std::move(application), std::move(sounds)));
  UIDriverServer* raw = server.get();
  // The callback holds a bare pointer, which is valid because the server owns the watch and its
  // destructor drops the watch first.
  server->watch_ = loop.watchFd(fd, platform::kReadable, [raw](unsigned) { raw->acceptAll(); });
  return server;
}

UIDriverServer::UIDriverServer(platform::RunLoop& loop, int fd, std::filesystem::path path,
                               std::shared_ptr<platform::Application> application,
                               std::shared_ptr<platform::SystemSound> sounds)
    : loop_(loop),
      fd_(fd),
      path_(std::move(path)),
      application_(std::move(application)),
      sounds_(std::move(sounds)) {}

// Watches go before their descriptors are closed, so the loop is not left watching a number that
// the system may hand out again. Removing the file last leaves nothing at the path for the next
// run to replace.
UIDriverServer::~UIDriverServer() {
  watch_.reset();
  for (auto& [fd, client] : clients_) {
    client->watch.reset();
    ::close(fd);
  }
  clients_.clear();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void UIDriverServer::acceptAll() {
  // One event may stand for several waiting connections, so they are accepted until the call
  // reports no more.
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: no more for now
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel reports the user who connected. This is checked besides the file's mode because
    // root can open the socket whatever the mode says; root is refused too unless the application
    // itself runs as root.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid()) {
      base::log("UIDriverServer: refused a connection from another user");
      ::close(client);
      continue;
    }
    auto state = std::make_unique<Client>();
    // The callback captures the descriptor, not the Client, so an event that arrives after the
    // client was removed finds no entry and does nothing.
    state->watch = loop_.watchFd(client, platform::kReadable, [this, client](unsigned events) {
      onClientEvent(client, events);
    });
    clients_[client] = std::move(state);
  }
}

void UIDriverServer::onClientEvent(int fd, unsigned events) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& client = *it->second;
  if (events & platform::kWritable) {
    flush(client);
    // A failed send closes the client within flush(), and the reference is then no longer valid;
    // nothing may touch it before this lookup.
    if (clients_.find(fd) == clients_.end()) return;
  }
  if ((events & platform::kReadable) == 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of file closes the client at once, before lines read in this same round are answered, so
    // a client keeps its sending side open until it has its replies.
    if (n <= 0) {
      closeClient(fd);  // the peer is gone, or the socket failed
      return;
    }
    client.in.append(buffer, static_cast<size_t>(n));
  }
  size_t newline;
  // A read can hold several requests or part of one. After {"cmd":"screens"}, a newline and
  // {"cmd":"wi the first is answered and the rest waits in the buffer for the next event.
  while ((newline = client.in.find('\n')) != std::string::npos) {
    std::string line = client.in.substr(0, newline);
    client.in.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines get no reply, so a client that counts replies must not count them.
    if (line.empty()) continue;
    // Pressing a button may run page code that reaches this server again; the client is looked
    // up anew afterwards.
    std::string reply = answer(line) + "\n";
    auto again = clients_.find(fd);
    if (again == clients_.end()) return;
    again->second->out += reply;
  }
  auto again = clients_.find(fd);
  if (again == clients_.end()) return;
  // Complete lines have been taken out by now, so the limit measures only an unfinished request.
  if (again->second->in.size() > kMaxRequest) {
    base::log("UIDriverServer: dropped a client whose request is too long");
    closeClient(fd);
    return;
  }
  flush(*again->second);
}

// Sends as much of the waiting output as the socket takes. On a send error it closes the client,
// so callers must not use their reference afterwards without a new lookup.
void UIDriverServer::flush(Client& client) {
  int fd = -1;
  for (auto& [key, value] : clients_) {
    if (value.get() == &client) fd = key;
  }
  if (fd < 0) return;
  while (!client.out.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
    // whole application.
    ssize_t n = ::send(fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      closeClient(fd);
      return;
    }
    // A send may take only part: of 10000 bytes with 4096 accepted, 5904 stay at the front for the
    // next turn.
    client.out.erase(0, static_cast<size_t>(n));
  }
  // Writability is asked for only while output waits. An idle socket is nearly always writable, so
  // a standing request would wake the loop for nothing.
  bool wantWrite = !client.out.empty();
  if (wantWrite != client.writing) {
    client.writing = wantWrite;
    unsigned events = platform::kReadable | (wantWrite ? platform::kWritable : 0u);
    client.watch = loop_.watchFd(fd, events, [this, fd](unsigned e) { onClientEvent(fd, e); });
  }
}

void UIDriverServer::closeClient(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  // The watch may be the one calling us: release it from the loop later.
  std::unique_ptr<Client> gone = std::move(it->second);
  // The entry leaves the map before the descriptor is closed, so a new connection given the same
  // number cannot meet the old entry.
  clients_.erase(it);
  ::close(fd);
  // The posted task does nothing itself: the Client lives as long as its capture. The pointer is
  // made shared because a lambda holding a unique_ptr could not be copied.
  loop_.post([held = std::shared_ptr<Client>(std::move(gone))] {});
}

// Answers one request line. Each branch fills in a reply, failures included, and the text is made
// from it at the end; the caller adds the newline.
std::string UIDriverServer::answer(std::string_view request) {
  base::Value reply;
  base::Result<base::Value> parsed = platform::JSONSerialization::JSONObjectWithData(request);
  // Text that does not parse and JSON that is not an object both end up as a null command, and so
  // get the same message.
  base::DictionaryRef command = parsed.ok() ? parsed->asDictionary() : nullptr;
  const base::Value* name = command ? command->find("cmd") : nullptr;
  std::optional<std::string_view> cmd = name ? name->asString() : std::nullopt;
  platform::UIDriver driver(application_);
  if (!command) {
    reply = failure("The request is not a JSON object");
  } else if (!cmd) {
    reply = failure("The request has no \"cmd\"");
  } else if (*cmd == "screens") {
    base::ArrayRef screens = base::Array::make();
    for (const auto& screen : driver.screens()) screens->append(describe(screen));
    base::DictionaryRef out = base::Dictionary::make({{"screens", base::Value(screens)}});
    // What screens announced to screen-reader users, oldest first, when there is anything.
    if (std::vector<std::string> said = driver.announcements(); !said.empty()) {
      out->set("announcements", textArray(said));
    }
    reply = base::Value(out);
  } else if (*cmd == "window") {
    base::ArrayRef views = base::Array::make();
    for (const auto& view : driver.windowViews()) views->append(describe(view));
    // Without an application the indicator is reported as false.
    reply = base::Value(base::Dictionary::make(
        {{"views", base::Value(views)},
         {"networkActivityIndicator",
          base::Value(application_ && application_->isNetworkActivityIndicatorVisible())}}));
  } else if (*cmd == "windows") {
    base::ArrayRef windows = base::Array::make();
    for (const auto& window : driver.windows()) windows->append(describe(window));
    reply = base::Value(base::Dictionary::make({{"windows", base::Value(windows)}}));
  } else if (*cmd == "pinch" || *cmd == "zoom" || *cmd == "drag") {
    // The result starts as the usage error and is replaced only when the needed numbers are there:
    // {"cmd":"drag","dx":10} lacks "dy", so nothing is dragged and the message goes back. The tap,
    // select and type commands below work the same way.
    base::Status done = base::Error::withDescription(
        kErrorDomain, 1,
        *cmd == "drag" ? "drag needs numbers \"dx\" and \"dy\""
                       : std::string(*cmd) + " needs a number \"scale\"");
    std::optional<double> scale = numberOf(command, "scale");
    std::optional<double> dx = numberOf(command, "dx");
    std::optional<double> dy = numberOf(command, "dy");
    if (*cmd == "pinch" && scale) {
      done = driver.pinch(*scale);
    } else if (*cmd == "zoom" && scale) {
      done = driver.zoom(*scale);
    } else if (*cmd == "drag" && dx && dy) {
      done = driver.drag(*dx, *dy);
    }
    reply = done.ok() ? base::Value(base::Dictionary::make({{"ok", base::Value(true)}}))
                      : failure(done.error().localizedDescription());
  } else if (*cmd == "tap") {
    const base::Value* button = command->find("button");
    const base::Value* index = command->find("index");
    base::Status tapped = base::Error::withDescription(
        kErrorDomain, 1, "tap needs a \"button\" title or an \"index\"");
    // A title wins when both are given. The index must not be negative, because the conversion to
    // size_t would turn -1 into a huge number.
    if (button && button->asString()) {
      tapped = driver.tap(*button->asString());
    } else if (index && index->isInteger() && index->intValue() >= 0) {
      tapped = driver.tap(static_cast<size_t>(index->intValue()));
    }
    reply = tapped.ok() ? base::Value(base::Dictionary::make({{"ok", base::Value(true)}}))
                        : failure(tapped.error().localizedDescription());
  } else if (*cmd == "select") {
    const base::Value* row = command->find("row");
    base::Status selected =
        base::Error::withDescription(kErrorDomain, 1, "select needs a \"row\" index or text");
    // Text and index are told apart by the JSON type: "3" looks for a row by that text, 3 takes
    // the row by number.
    if (row && row->asString()) {
      selected = driver.select(*row->asString());
    } else if (row && row->isInteger() && row->intValue() >= 0) {
      selected = driver.select(static_cast<size_t>(row->intValue()));
    }
    reply = selected.ok() ? base::Value(base::Dictionary::make({{"ok", base::Value(true)}}))
                          : failure(selected.error().localizedDescription());
  } else if (*cmd == "type" || *cmd == "fill") {
    const base::Value* field = command->find("field");
    const base::Value* text = command->find("text");
    base::Status typed = base::Error::withDescription(
        kErrorDomain, 1, "type needs a \"field\" placeholder and a \"text\"");
    // Both must be strings, though the text may be empty. "type" and "fill" are two names for the
    // same action.
    if (field && field->asString() && text && text->asString()) {
      typed = driver.type(*field->asString(), *text->asString());
    }
    reply = typed.ok() ? base::Value(base::Dictionary::make({{"ok", base::Value(true)}}))
                       : failure(typed.error().localizedDescription());
  } else if (*cmd == "rotate") {
    // The device turned as a user turns it: the profile's orientation changes and the platform
    // tells its observers, as the sensor would.
    std::optional<double> orientation = numberOf(command, "orientation");
    // Turning needs both the profile, to hold the new orientation, and the notification center, to
    // announce it; with either absent nothing is changed.
    if (!device_ || !notifications_) {
      reply = failure("The device cannot be turned here");
    } else if (!orientation || *orientation != static_cast<int>(*orientation) || *orientation < 1 ||
               *orientation > 6) {
      reply = failure("rotate needs a whole number \"orientation\" from 1 to 6");
    } else {
      // The profile changes before the notification is posted, so an observer that reads the
      // orientation from it finds the new one.
      device_->setOrientation(static_cast<int>(*orientation));
      notifications_->post(platform::kDeviceOrientationDidChangeNotification);
      reply = base::Value(base::Dictionary::make({{"ok", base::Value(true)}}));
    }
  } else if (*cmd == "sounds") {
    base::ArrayRef sounds = base::Array::make();
    // Without a sound service the list is empty rather than the request failing.
    if (sounds_) {
      for (uint32_t id : sounds_->played()) sounds->append(base::Value(int64_t{id}));
    }
    reply = base::Value(base::Dictionary::make({{"sounds", base::Value(sounds)}}));
  } else {
    reply = failure("Unknown command: " + std::string(*cmd));
  }
  base::Result<std::string> text = platform::JSONSerialization::stringWithJSONObject(reply);
  // This reply is fixed text because it stands in for one that could not be written as JSON; the
  // client still gets an answer to its request.
  if (!text.ok()) return R"({"ok":false,"error":"The answer cannot be written"})";
  return *text;
}

}  // namespace portico::app
