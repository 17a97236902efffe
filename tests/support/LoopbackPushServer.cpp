/*
 * Plays the server side of a push protocol for tests, with one thread that owns the sockets and
 * sleeps in poll(). Test threads don't touch sockets: they change script fields under mutex_, or
 * queue a step through runOnServer() that run() carries out between polls. Incoming TCP bytes are
 * cut into packets by onTcpBytes(), interpreted by handlePacket() and answered through
 * sendPacket() and flushOutbound(). A dispatch moves from waiting_ to outstanding_ in
 * pumpDispatches() and leaves on its receipt, or goes back to waiting_ when the connection closes.
 * mutex_ is not recursive, so it must be released before calling anything that sends, flushes or
 * closes the connection.
 */
#include "tests/support/LoopbackPushServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/Exception.h"
#include "platform/runloop/RunLoop.h"

namespace portico::testing {
namespace {

// Reads big-endian fields and protocol strings; a read past the end marks the reader failed.
struct Reader {
  // Held by reference, so the string must outlive the reader.
  const std::string& bytes;
  size_t at;
  // Stays set once a read fails, so a caller can read every field first and test it once.
  bool failed = false;

  // Leaves the position alone on failure. The bytes 01 02 read with width 2 give 1 << 8 | 2 = 258.
  uint64_t number(size_t width) {
    if (at + width > bytes.size()) {
      failed = true;
      return 0;
    }
    uint64_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0x80 would otherwise
    // sign-extend and set all the higher bits of the value.
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    at += width;
    return value;
  }
  // A string is a two-byte length followed by that many bytes. A length reaching past the end
  // fails the reader and gives an empty string.
  std::string text() {
    size_t count = number(2);
    if (failed || at + count > bytes.size()) {
      failed = true;
      return {};
    }
    std::string out = bytes.substr(at, count);
    at += count;
    return out;
  }
  // False when surplus bytes follow the fields read, which the packet checks treat as malformed.
  bool atEnd() const { return at == bytes.size(); }
};

// Appends the low `width` bytes of the value, highest first: 258 with width 2 becomes 01 02. The
// inverse of Reader::number().
void put(std::string& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The counterpart of Reader::text(). The length field has two bytes, so the text must not exceed
// 65535 bytes.
void putText(std::string& out, std::string_view text) {
  put(out, text.size(), 2);
  out += text;
}

// The body of a dispatch to the device.
std::string dispatchBody(uint8_t messageType, uint32_t messageID, std::string_view content) {
  // Layout: a four-byte 1, the type in one byte, the message id in four, then the content with its
  // length prefix.
  std::string body;
  put(body, 1, 4);
  put(body, messageType, 1);
  put(body, messageID, 4);
  putText(body, content);
  return body;
}

// Gives 32 characters for the 16 digest bytes, high half first: 0xA7 becomes "A7". The login check
// compares text exactly, so the upper case counts.
std::string md5Upper(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Opens a loopback socket, listening if it is TCP. Port 0 lets the system choose; restart() passes
// the earlier number to get the same port back.
int boundSocket(int type, uint16_t port) {
  // Non-blocking, so that an accept, read or write that finds nothing to do returns instead of
  // stalling the only server thread.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  PORTICO_CHECK(fd >= 0);
  int one = 1;
  // Lets restart() bind the TCP port again while old connections on it still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  PORTICO_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  if (type == SOCK_STREAM) PORTICO_CHECK(::listen(fd, 16) == 0);
  return fd;
}

// Asks the system which port it assigned, as the caller may have bound port 0.
uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  PORTICO_CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  return ntohs(address.sin_port);
}

// Resets the caller's variable to -1, the mark of a closed socket that run() and restart() test
// for, and makes a second close do nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The order matters: the ports are known only after binding, the default replies quote the ports,
// and the thread starts last because run() uses everything set up before it.
LoopbackPushServer::LoopbackPushServer(platform::RunLoop* wake) : wake_(wake) {
  openSockets();
  sisPort_ = portOf(sisFd_[0]);
  sisAltPort_ = portOf(sisFd_[1]);
  tcpPort_ = portOf(listenFd_);
  reportPort_ = portOf(reportFd_);
  sisReply_[0] = defaultSisReply();
  sisReply_[1] = defaultSisReply();
  // Non-blocking because run() reads it on every turn, also when a socket and not a wake-up ended
  // the poll.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PORTICO_CHECK(wakeFd_ >= 0);
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up is written, so the thread finds it when poll() returns. The
// sockets are closed after the join because until then they belong to the server thread.
LoopbackPushServer::~LoopbackPushServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  closeSockets();
  ::close(wakeFd_);
}

// Needs no lock: the port numbers don't change once the constructor has read them.
std::string LoopbackPushServer::defaultSisReply() const {
  return "{\"conn_addr\":\"127.0.0.1:" + std::to_string(tcpPort_) +
         "\",\"ad_report\":\"127.0.0.1:" + std::to_string(reportPort_) +
         "\",\"zip_report\":\"127.0.0.1:" + std::to_string(reportPort_) + "\"}";
}

// On the first call all ports are 0 and the system picks them. Later calls reuse the stored
// numbers, so clients can keep the addresses they have.
void LoopbackPushServer::openSockets() {
  sisFd_[0] = boundSocket(SOCK_DGRAM, sisPort_);
  sisFd_[1] = boundSocket(SOCK_DGRAM, sisAltPort_);
  listenFd_ = boundSocket(SOCK_STREAM, tcpPort_);
  reportFd_ = boundSocket(SOCK_DGRAM, reportPort_);
}

void LoopbackPushServer::closeSockets() {
  closeConnection();
  closeFd(sisFd_[0]);
  closeFd(sisFd_[1]);
  closeFd(listenFd_);
  closeFd(reportFd_);
}

// Must be called without mutex_ held. Both buffers are emptied so that half a packet from this
// connection can't run into the next one. sentRids_ is kept, which lets a late receipt still be
// recognised after a reconnection.
void LoopbackPushServer::closeConnection() {
  if (connFd_ < 0) return;
  closeFd(connFd_);
  inbound_.clear();
  outbound_.clear();
  outboundSent_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  loggedIn_ = false;
  unsentBytes_ = 0;
  // Dispatches without a receipt go out again, first, on the next login.
  for (auto it = outstanding_.rbegin(); it != outstanding_.rend(); ++it) waiting_.push_front(*it);
  // The loop above runs backwards to keep the order: with 1, 2 outstanding and 3 waiting, it
  // pushes 2, then 1, and waiting_ becomes 1, 2, 3.
  outstanding_.clear();
}

// The callback is empty because waking the loop is the whole purpose. Without a loop nothing is
// posted.
void LoopbackPushServer::notify() {
  if (wake_ != nullptr) wake_->post([] {});
}

// Takes mutex_ itself, so code that already holds it, as in handlePacket(), appends to errors_
// directly.
void LoopbackPushServer::error(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(std::move(text));
}

// Queues work for the server thread and blocks the caller on stepDone_. It must not be called from
// a step or a packet handler: the server thread would then wait for itself.
void LoopbackPushServer::runOnServer(std::function<void()> step) {
  std::unique_lock<std::mutex> lock(mutex_);
  steps_.push_back(std::move(step));
  uint64_t target = stepsRun_ + steps_.size();
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The wait releases mutex_, which the server thread needs to fetch the steps. stop_ ends the
  // wait too, since run() returns without running what is still queued.
  stepDone_.wait(lock, [&] { return stepsRun_ >= target || stop_; });
}

void LoopbackPushServer::run() {
  while (true) {
    // Rebuilt on every turn, because steps and events open and close sockets.
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    for (int fd : {sisFd_[0], sisFd_[1], listenFd_, connFd_, reportFd_}) {
      short events = POLLIN;
      // Write readiness is asked for only while bytes are left over; an idle connection is nearly
      // always writable and poll() would return at once, over and over.
      if (fd == connFd_ && outboundSent_ < outbound_.size()) events |= POLLOUT;
      if (fd >= 0) fds.push_back({fd, events, 0});
    }
    ::poll(fds.data(), fds.size(), -1);
    // The wake-up is taken before the steps: a step queued after this read leaves its wake-up
    // pending for the next poll (taken after the steps, it could be lost with the step unrun).
    uint64_t drained;
    (void)!::read(wakeFd_, &drained, sizeof drained);
    // The steps are swapped out and run without the lock, because they call methods such as
    // pumpDispatches() that lock mutex_ themselves.
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) {
        stepDone_.notify_all();
        return;
      }
      steps.swap(steps_);
    }
    for (auto& step : steps) {
      step();
      std::lock_guard<std::mutex> lock(mutex_);
      ++stepsRun_;
    }
    if (!steps.empty()) stepDone_.notify_all();
    for (const pollfd& p : fds) {
      // The list was built before the steps ran. A socket closed since then has its member at -1,
      // which matches no entry here, so its old events are passed over.
      if (p.fd == wakeFd_ || (p.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == sisFd_[0]) {
        onSis(p.fd, 0);
      } else if (p.fd == sisFd_[1]) {
        onSis(p.fd, 1);
      } else if (p.fd == listenFd_) {
        // Accepted while the old connection is still open, so the two descriptors differ and old
        // events in this list are not taken for the new connection's.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // One client is served at a time: a new connection replaces the current one, whose
        // unreceipted dispatches return to the queue.
        closeConnection();
        connFd_ = fd;
        int one = 1;
        // Sends small packets at once instead of holding them back to be merged with later ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      } else if (p.fd == connFd_) {
        if (p.revents & POLLOUT) flushOutbound();
        // The flush before may have closed the connection, hence the second look at connFd_.
        if (connFd_ >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) onTcpBytes();
      } else if (p.fd == reportFd_) {
        onReport();
      }
    }
    // Comes after the steps and events of this turn, so a predicate checked on the loop sees their
    // results.
    notify();
  }
}

// Each request is recorded before it is checked, so sisRequests() also holds malformed ones. Those
// get an error and no reply.
void LoopbackPushServer::onSis(int fd, int index) {
  char buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return;
  std::string request(buffer, static_cast<size_t>(n));
  std::optional<std::string> reply;
  bool wrong;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sisRequests_.push_back(request);
    reply = sisReply_[index];
    wrong = sisWrongPort_;
  }
  // The explicit length 4 is needed because the second byte is zero and would end a C string.
  if (request.size() != 128 || request.compare(0, 4, "\x80\x00\x55\x42", 4) != 0) {
    error("discovery request of " + std::to_string(request.size()) + " bytes or bad magic");
    return;
  }
  if (!reply) return;
  // With the wrong-port script on, a request to port 0 of the pair is answered from socket 1 and
  // the other way round.
  int replyFd = wrong ? sisFd_[1 - index] : fd;
  ::sendto(replyFd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
}

void LoopbackPushServer::onReport() {
  char buffer[4096];
  ssize_t n = ::recv(reportFd_, buffer, sizeof buffer, 0);
  if (n < 0) return;
  std::string datagram(buffer, static_cast<size_t>(n));
  // The shortest accepted datagram has four bytes: a two-byte length and "UC".
  if (datagram.size() < 4 || datagram.compare(2, 2, "UC") != 0) {
    error("report without \"UC\"");
    return;
  }
  size_t declared = static_cast<uint8_t>(datagram[0]) << 8 | static_cast<uint8_t>(datagram[1]);
  // The length counts what follows it: a datagram of 104 bytes must declare 102. A mismatch is
  // recorded, yet the report is kept.
  if (declared != datagram.size() - 2) error("report length field " + std::to_string(declared));
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(datagram.substr(4));
}

// TCP keeps no packet borders, so bytes gather in inbound_ until a whole packet is there; one read
// may hold several packets or part of one.
void LoopbackPushServer::onTcpBytes() {
  char buffer[65536];
  ssize_t n = ::recv(connFd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // A result of 0 means the client closed its side. "Would block" is no failure and leaves the
    // connection open.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closeConnection();
    return;
  }
  inbound_.append(buffer, static_cast<size_t>(n));
  while (inbound_.size() >= 2) {
    size_t length = static_cast<uint8_t>(inbound_[0]) << 8 | static_cast<uint8_t>(inbound_[1]);
    // The length includes its own two bytes and the rest of the ten-byte header. A smaller one
    // leaves no way to find the next packet, so the connection is dropped.
    if (length < 10) {
      error("packet length " + std::to_string(length));
      closeConnection();
      return;
    }
    if (inbound_.size() < length) return;
    std::string packet = inbound_.substr(0, length);
    inbound_.erase(0, length);
    handlePacket(packet);
    // Answering can fail and close the connection, which also empties inbound_.
    if (connFd_ < 0) return;
  }
}

void LoopbackPushServer::sendPacket(uint8_t version, uint8_t command, uint16_t rid,
                                    const std::string& body, bool flush) {
  std::string packet;
  // The 6 is the server's header: length 2, version 1, command 1, request id 2. It has no session
  // id, unlike the client's. A two-byte body gives a length of 8.
  put(packet, body.size() + 6, 2);
  put(packet, version, 1);
  put(packet, command, 1);
  put(packet, rid, 2);
  packet += body;
  if (connFd_ < 0) return;
  outbound_ += packet;
  if (flush) flushOutbound();
}

// Writes until the system takes no more; run() calls it again once the socket is writable. Must be
// called without mutex_ held, as it locks it and may call closeConnection().
void LoopbackPushServer::flushOutbound() {
  while (connFd_ >= 0 && outboundSent_ < outbound_.size()) {
    ssize_t n = ::send(connFd_, outbound_.data() + outboundSent_, outbound_.size() - outboundSent_,
                       MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection();
      break;
    }
    outboundSent_ += static_cast<size_t>(n);
  }
  // Also reached after closeConnection(), when both sides are 0 and the counters below come out as
  // 0.
  if (outboundSent_ == outbound_.size()) {
    outbound_.clear();
    outboundSent_ = 0;
  } else if (outboundSent_ >= 1 << 20) {
    outbound_.erase(0, outboundSent_);
    outboundSent_ = 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // unsentBytes() reads this copy, because outbound_ itself is the server thread's and not guarded
  // by mutex_.
  unsentBytes_ = outbound_.size() - outboundSent_;
  mostUnsentBytes_ = std::max(mostUnsentBytes_, unsentBytes_);
}

// Records the packet, then checks and answers it by command. Faulty fields mostly just add to
// errors_, and the answer still goes out, so a test learns of them from errors(). Branches that
// send unlock first.
void LoopbackPushServer::handlePacket(const std::string& bytes) {
  // Starts at 2, past the length that onTcpBytes() has already used. After the four header fields
  // the reader stands at 10, where the body begins.
  Reader r{bytes, 2};
  Packet packet;
  packet.version = static_cast<uint8_t>(r.number(1));
  packet.command = static_cast<uint8_t>(r.number(1));
  packet.rid = static_cast<uint16_t>(r.number(2));
  packet.sessionID = static_cast<uint32_t>(r.number(4));
  packet.body = bytes.substr(10);
  std::unique_lock<std::mutex> lock(mutex_);
  packets_.push_back(packet);
  ++counts_[packet.command];
  // Registration and login are what create a session, so they alone are exempt from the check.
  bool loginRequired = packet.command != 0 && packet.command != 1;
  if (loginRequired && (!loggedIn_ || packet.sessionID != sessionID_)) {
    errors_.push_back("command " + std::to_string(packet.command) + " outside a login session " +
                      std::to_string(packet.sessionID));
  }
  switch (packet.command) {
    case 0: {  // registration
      // Initialisers in one declaration run from left to right, which the order of the fields
      // relies on.
      std::string who = r.text(), version = r.text(), device = r.text(), token = r.text();
      r.number(1), r.number(1);
      uint64_t one = r.number(1), zero = r.number(2);
      if (r.failed || !r.atEnd() || one != 1 || zero != 0 || token.empty() || packet.version != 8 ||
          who.find("$$ $$") == std::string::npos || device.find("$$1.6.3") == std::string::npos) {
        errors_.push_back("malformed registration");
      }
      std::string body;
      put(body, registrationStatus_, 2);
      if (registrationStatus_ != 0) {
        putText(body, "registration refused");
      } else {
        // The first device gets uid 1000 and the password "secret1000". The password is kept for
        // the digest check at login.
        uint32_t uid = nextUid_++;
        passwords_[uid] = "secret" + std::to_string(uid);
        put(body, uid, 4);
        putText(body, passwords_[uid]);
      }
      lock.unlock();
      sendPacket(8, 0, packet.rid, body);
      return;
    }
    case 1: {  // login
      uint32_t uid = static_cast<uint32_t>(r.number(4));
      uint64_t platform = r.number(4);
      std::string digest = r.text();
      r.number(4);
      if (r.failed || !r.atEnd() || platform != 0x69000000) errors_.push_back("malformed login");
      auto known = passwords_.find(uid);
      uint16_t status = loginStatus_;
      // A scripted status wins; otherwise an unknown uid or a digest that doesn't match the issued
      // password gives 3.
      if (status == 0 && (known == passwords_.end() || md5Upper(known->second) != digest))
        status = 3;
      // Dispatches before the answer, each with a fresh id and request id: nothing tracks them.
      std::vector<std::pair<uint16_t, uint32_t>> early;  // request id, message id
      for (uint32_t i = 0; i < dispatchesBeforeLoginAnswer_; ++i) {
        early.emplace_back(nextRid_++, nextEarlyMessageID_++);
      }
      const bool answered = loginAnswered_;
      // Only buffers the packets. It runs after the unlock, although the ids were drawn under the
      // lock.
      auto sendEarly = [&] {
        for (auto [rid, id] : early) {
          sendPacket(1, 3, rid, dispatchBody(1, id, "{\"message\":\"before login\"}"), false);
        }
      };
      if (!answered) {
        lock.unlock();
        sendEarly();
        flushOutbound();
        return;
      }
      std::string body;
      put(body, status, 2);
      if (status != 0) {
        putText(body, "login refused");
      } else {
        uid_ = uid;
        // Sessions count up from 500, so a packet still carrying the id of an earlier login is
        // reported as outside the session.
        sessionID_ = nextSession_++;
        loggedIn_ = true;
        ++logins_;
        put(body, sessionID_, 4);
        put(body, serverVersion_, 2);
      }
      lock.unlock();
      sendEarly();
      // The dispatches waiting follow the answer in the same write.
      sendPacket(0, 1, packet.rid, body, false);
      if (status == 0) pumpDispatches();
      // Needed for a refused login, where pumpDispatches() is not called to flush.
      flushOutbound();
      return;
    }
    case 2: {  // heartbeat
      if (r.number(4) != uid_ || !r.atEnd()) errors_.push_back("malformed heartbeat");
      // Version 0 stands for no acknowledgement here, so setServerVersion(0) silences them just as
      // setAcks(false) does.
      uint16_t version = acks_ ? serverVersion_ : 0;
      lock.unlock();
      if (version != 0)
        sendPacket(1, 19, packet.rid, std::string("\x02\x00\x00", 3) + std::string(8, '\0'));
      return;
    }
    case 4: {  // receipt
      uint64_t status = r.number(2), toUid = r.number(4), type = r.number(1), id = r.number(4);
      auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                             [&](const Dispatch& d) { return d.messageID == id; });
      // A receipt written before a reconnection may arrive after the dispatch went out again
      // with a new request id: it names one of the dispatch's earlier sendings, or one already
      // receipted.
      auto sentAs = sentRids_.find(static_cast<uint32_t>(id));
      // For example, message 7 went out with request id 5 and, after a reconnection, with 9. A
      // receipt with 5 is known but stale, one with 9 completes it, and one with 12 is an error.
      bool knownRid = sentAs != sentRids_.end() && sentAs->second.count(packet.rid) > 0;
      if (r.failed || !r.atEnd() || status != 0 || toUid != uid_ || !knownRid ||
          packet.version != 1 || (it != outstanding_.end() && it->messageType != type)) {
        errors_.push_back("bad receipt for message " + std::to_string(id));
        return;
      }
      if (it == outstanding_.end() || it->rid != packet.rid) {
        ++staleReceipts_;
        return;
      }
      // Recorded before the test of ignoreReceipts_, so receiptedMessageIDs() may hold an id more
      // than once in that mode.
      receipted_.push_back(static_cast<uint32_t>(id));
      if (ignoreReceipts_) return;
      outstanding_.erase(it);
      lock.unlock();
      // The receipt freed a place in the window, so the next waiting dispatch can go out.
      pumpDispatches();
      return;
    }
    case 10: {  // tags and alias
      uint64_t uid = r.number(4);
      std::string key = r.text(), json = r.text();
      if (r.failed || !r.atEnd() || uid != uid_ || key.empty() ||
          json.find("\"platform\":\"i\"") == std::string::npos) {
        errors_.push_back("malformed tag/alias request");
      }
      tagAliasRequests_.push_back(json);
      std::optional<int> code = tagAliasCode_;
      uint16_t version = acks_ ? serverVersion_ : 0;
      // Taken here because nextRid_ needs the lock, even if no result is sent in the end.
      uint16_t rid = nextRid_++;
      lock.unlock();
      if (version != 0)
        sendPacket(1, 19, packet.rid, std::string("\x0a\x00\x00", 3) + std::string(8, '\0'));
      if (code) {
        // The result names the request by its request id in "sequence". It is not added to
        // outstanding_, so it takes no place in the window and is not resent.
        std::string content = "{\"sequence\":" + std::to_string(packet.rid) +
                              ",\"code\":" + std::to_string(*code) + "}";
        std::string body;
        put(body, 0, 4);
        put(body, 20, 1);
        put(body, 0, 4);
        putText(body, content);
        sendPacket(1, 3, rid, body);
      }
      return;
    }
    case 13: {  // device-token report
      r.number(4);
      r.text();
      r.number(1), r.number(1);
      if (r.failed || !r.atEnd()) errors_.push_back("malformed token report");
      lock.unlock();
      sendPacket(2, 13, packet.rid, std::string(2, '\0'));
      return;
    }
    default:
      errors_.push_back("unknown command " + std::to_string(packet.command));
  }
}

// Does nothing without a login; the messages then wait for the next one. With a window of 16 and
// 20 waiting, 16 go out and 4 stay until receipts arrive.
void LoopbackPushServer::pumpDispatches() {
  std::vector<Dispatch> toSend;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loggedIn_) return;
    while (!waiting_.empty() && outstanding_.size() < window_) {
      Dispatch d = waiting_.front();
      waiting_.pop_front();
      d.rid = nextRid_++;
      sentRids_[d.messageID].insert(d.rid);
      // Noted as outstanding before anything is written, so that a write failure, which closes the
      // connection, puts it back in the queue.
      outstanding_.push_back(d);
      toSend.push_back(d);
    }
  }
  for (const Dispatch& d : toSend) {
    // Sent from copies, after the lock is gone, and without flushing, so the whole batch goes out
    // together below.
    sendPacket(1, 3, d.rid, dispatchBody(d.messageType, d.messageID, d.content), false);
  }
  flushOutbound();
}

void LoopbackPushServer::setSisReply(int index, std::optional<std::string> json) {
  std::lock_guard<std::mutex> lock(mutex_);
  sisReply_[index] = std::move(json);
}

void LoopbackPushServer::setSisReplyFromWrongPort(bool wrong) {
  std::lock_guard<std::mutex> lock(mutex_);
  sisWrongPort_ = wrong;
}

void LoopbackPushServer::setServerVersion(uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverVersion_ = version;
}

void LoopbackPushServer::setAcks(bool acks) {
  std::lock_guard<std::mutex> lock(mutex_);
  acks_ = acks;
}

void LoopbackPushServer::setLoginStatus(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginStatus_ = status;
}

void LoopbackPushServer::setRegistrationStatus(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrationStatus_ = status;
}

void LoopbackPushServer::setTagAliasCode(std::optional<int> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  tagAliasCode_ = code;
}

// The lock ends before runOnServer(), which takes it again. The step is needed because
// pumpDispatches() writes to the socket.
void LoopbackPushServer::sendDispatch(uint32_t messageID, std::string content, uint8_t type) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(Dispatch{messageID, std::move(content), type});
  }
  runOnServer([this] { pumpDispatches(); });
}

void LoopbackPushServer::sendDispatches(std::vector<std::pair<uint32_t, std::string>> messages) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Everything is queued before the single step, so the messages go out as one batch as far as
    // the window allows.
    for (auto& [id, content] : messages) waiting_.push_back(Dispatch{id, std::move(content), 1});
  }
  runOnServer([this] { pumpDispatches(); });
}

// Sends nothing by itself: a wider window takes effect at the next login, completed receipt or
// queued dispatch.
void LoopbackPushServer::setWindow(size_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
}

void LoopbackPushServer::setDispatchesBeforeLoginAnswer(uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatchesBeforeLoginAnswer_ = count;
}

// An unanswered login sets up no session, so waiting dispatches stay queued.
void LoopbackPushServer::setLoginAnswered(bool answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginAnswered_ = answered;
}

// Ignored receipts free no place, so once the window is full no more dispatches go out on that
// connection.
void LoopbackPushServer::setIgnoreReceipts(bool ignore) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignoreReceipts_ = ignore;
}

void LoopbackPushServer::kill() {
  runOnServer([this] { closeSockets(); });
}

void LoopbackPushServer::restart() {
  runOnServer([this] {
    // Without this check, a restart() without a kill() would overwrite open descriptors.
    if (listenFd_ < 0) openSockets();
  });
}

void LoopbackPushServer::dropConnection() {
  runOnServer([this] { closeConnection(); });
}

// This and the getters below return copies made under the lock, so a result doesn't change while
// the server goes on.
std::vector<std::string> LoopbackPushServer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}
std::vector<std::string> LoopbackPushServer::sisRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sisRequests_;
}
std::vector<LoopbackPushServer::Packet> LoopbackPushServer::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}
std::vector<std::string> LoopbackPushServer::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}
std::vector<uint32_t> LoopbackPushServer::receiptedMessageIDs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receipted_;
}
std::vector<std::string> LoopbackPushServer::tagAliasRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tagAliasRequests_;
}
size_t LoopbackPushServer::receiptCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receipted_.size();
}
int LoopbackPushServer::count(uint8_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up with find() because operator[] would insert an entry and can't be used in a const
  // method.
  auto it = counts_.find(command);
  return it == counts_.end() ? 0 : it->second;
}
int LoopbackPushServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
int LoopbackPushServer::loginCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_;
}
bool LoopbackPushServer::loggedIn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loggedIn_;
}
// The uid of the last accepted login, still held after a disconnection; 0 before the first.
uint32_t LoopbackPushServer::lastUid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uid_;
}
// Counts dispatches sent without a receipt and those not sent yet, so 0 means that nothing is left
// to deliver.
size_t LoopbackPushServer::unreceiptedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_.size() + waiting_.size();
}

size_t LoopbackPushServer::unsentBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unsentBytes_;
}

// A peak over the server's whole life: closing the connection resets unsentBytes_ but not this.
size_t LoopbackPushServer::mostUnsentBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostUnsentBytes_;
}

int LoopbackPushServer::staleReceiptCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return staleReceipts_;
}

}  // namespace portico::testing
