/*
 * Exchanges content messages with peer applications through the general pasteboard, using URLs to
 * say which item to read. On the way in, a URL is split and checked against this application's
 * registered schemes, the item it names is read and cleared, and the archive is decoded and
 * matched to the kind the URL path announces. On the way out, a response passes platform,
 * installation, validity and size checks before it is archived onto the pasteboard and a Plaza URL
 * is opened. Both directions use the same archive key and the same host and path constants, so
 * these must change together. The pasteboard is the only state that carries over between calls.
 */
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"

#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/URL.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/messaging/ZuzurivMessages.h"
#include "sdk/koko_openapi/net/APIResponse.h"

namespace portico::sdk::koko_openapi {

namespace {

constexpr const char* kContentHost = "kZuzurvReqContent";  // spelled so by the peers
constexpr const char* kRequestPath = "kZuzurivReqContent";
constexpr const char* kResponsePath = "kZuzurivRespContent";
constexpr const char* kApiIdentifier = "zuzurivApiIdentifier";
// 10 MiB, measured on the finished archive rather than on the message's fields. Sending enforces
// it exactly; decoding allows 1 MiB more.
constexpr size_t kMaxMessageBytes = 10485760;

// Null for an unknown platform value; callers must test for it before building a URL from the
// result.
const char* installedProbe(int64_t platform) {
  return platform == kZuzurivPlatformKoko    ? "mkoko"
         : platform == kZuzurivPlatformPlaza ? "mplaza"
                                             : nullptr;
}
const char* apiProbe(int64_t platform) {
  return platform == kZuzurivPlatformKoko    ? "zuzurivapi.koko.reqContent"
         : platform == kZuzurivPlatformPlaza ? "zuzurivapi.plaza.reqContent"
                                             : nullptr;
}

}  // namespace

std::optional<ZuzurivUrlDecoder> ZuzurivUrlDecoder::decoderWithUrl(std::string_view url) {
  auto parsed = platform::net::URL::parse(url);
  if (!parsed || !parsed->isAbsolute()) return std::nullopt;
  ZuzurivUrlDecoder d;
  d.scheme = parsed->scheme();
  d.host = parsed->host();
  const std::string path = parsed->path();
  // A path of just "/" leaves `path` unset, while "/kZuzurivReqContent" becomes
  // "kZuzurivReqContent", the form canOpenURL compares with.
  if (path.size() >= 2) d.path = path.substr(1);
  if (parsed->hasQuery()) {
    forEachQueryPiece(parsed->query(), [&d](std::string_view piece) {
      // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives key "a" and value
      // "b=c".
      if (size_t eq = piece.find('='); eq != std::string_view::npos) {
        d.queryItem[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      }
    });
  }
  return d;
}

std::optional<std::string> ZuzurivApiUtil::md5(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::toHex(platform::crypto::md5(*text));
}

std::optional<std::vector<std::string>> ZuzurivApiUtil::scheme(const platform::Bundle& bundle,
                                                               std::string_view name) {
  base::ArrayRef types = bundle.objectForInfoDictionaryKey("CFBundleURLTypes").asArray();
  if (!types) return std::nullopt;
  for (const base::Value& type : *types) {
    const base::Dictionary* entry = type.peekDictionary();
    if (!entry) continue;
    const base::Value typeName = entry->get("CFBundleURLName");
    if (!typeName.asString() || *typeName.asString() != name) continue;
    std::vector<std::string> schemes;
    if (base::ArrayRef list = entry->get("CFBundleURLSchemes").asArray()) {
      for (const base::Value& s : *list) {
        if (std::optional<std::string_view> text = s.asString()) schemes.emplace_back(*text);
      }
    }
    // The first entry with the right name ends the search even if it lists no schemes, so an empty
    // list is a possible result, distinct from none.
    return schemes;
  }
  return std::nullopt;
}

// Schemes are compared exactly, including case. A true result also guarantees that the URL decodes
// and has a path, which parseZuzurivMessage relies on when it dereferences both.
bool ZuzurivApiInterface::canOpenURL(std::string_view url) const {
  auto d = ZuzurivUrlDecoder::decoderWithUrl(url);
  if (!d) return false;
  auto schemes = ZuzurivApiUtil::scheme(*bundle_, kApiIdentifier);
  if (!schemes || std::find(schemes->begin(), schemes->end(), d->scheme) == schemes->end()) {
    return false;
  }
  return d->host == kContentHost && d->path &&
         (*d->path == kRequestPath || *d->path == kResponsePath);
}

std::shared_ptr<platform::Codable> ZuzurivApiInterface::decodeMessage(
    std::span<const uint8_t> data) {
  platform::UnarchiveOptions options;
  options.allowedClasses = zuzurivMessageClassNames();
  options.decodeAsAncestor = true;
  // 10485760 + 1048576 = 11534336 bytes, so an archive at the sending limit still fits with room
  // to spare.
  options.maxInputSize = kMaxMessageBytes + (size_t{1} << 20);
  auto decoded = platform::KeyedUnarchiver::unarchiveObjectWithData(
      data, kokoOpenApiCodingRegistry(), options, "object");
  if (!decoded.ok()) {
    base::log("exception 序列化对象的时候出错");
    return nullptr;
  }
  std::shared_ptr<platform::Codable> object = decoded->object();
  // The class list limits what may appear in the archive; this check additionally requires the
  // root object to be a request or a response. A null root fails both casts and gives null.
  if (std::dynamic_pointer_cast<ZuzurivApiReq>(object) ||
      std::dynamic_pointer_cast<ZuzurivApiResp>(object)) {
    return object;
  }
  return nullptr;
}

std::shared_ptr<platform::Codable> ZuzurivApiInterface::parseZuzurivMessage(std::string_view url) {
  if (!canOpenURL(url)) return nullptr;
  auto d = ZuzurivUrlDecoder::decoderWithUrl(url);
  // The pasteboard name is used for the log line only; the data is always taken from the general
  // pasteboard, under the type given in the URL.
  auto name = d->queryItem.find("kPastboardName");
  base::logf("zuzurivApi: message on pasteboard %s",
             name == d->queryItem.end() ? "(none)" : name->second.c_str());
  auto type = d->queryItem.find("kPastboardType");
  if (type == d->queryItem.end() || type->second.empty()) return nullptr;
  auto general = pasteboards_->generalPasteboard();
  std::optional<base::Bytes> data = general->dataForPasteboardType(type->second);
  // A message is read once.
  general->setData({}, type->second);
  if (!data) return nullptr;
  std::shared_ptr<platform::Codable> message = decodeMessage(*data);
  // The URL path decides which kind is expected, so a response archive announced by the request
  // path is dropped. A null message from decodeMessage also ends here, since casting null gives
  // null.
  const bool isRequest = *d->path == kRequestPath;
  if (isRequest ? !std::dynamic_pointer_cast<ZuzurivApiReq>(message)
                : !std::dynamic_pointer_cast<ZuzurivApiResp>(message)) {
    return nullptr;
  }
  return message;
}

bool ZuzurivApiInterface::handleOpenURL(std::string_view url,
                                        const ZuzurivApiInterfaceDelegate* delegate) {
  std::shared_ptr<platform::Codable> message = parseZuzurivMessage(url);
  if (auto request = std::dynamic_pointer_cast<ZuzurivApiReq>(message)) {
    // Without a delegate or an onZuzurivReq callback the request counts as accepted: no refusal is
    // sent and the result is still true.
    if (delegate && delegate->onZuzurivReq && !delegate->onZuzurivReq(request)) {
      auto response = ZuzurivApiResp::respFromReq(request);
      response->nRetCode = -1;
      // The refusal is reported only through the send's result; nothing else can be done.
      (void)sendRespMessageToZuzurivApp(response);
    }
    return true;
  }
  // A response is only recognised here, not passed to the delegate. A null message gives false.
  return std::dynamic_pointer_cast<ZuzurivApiResp>(message) != nullptr;
}

std::optional<base::Bytes> ZuzurivApiInterface::dataWithZuzurivReqMessage(
    const std::shared_ptr<platform::Codable>& message) {
  if (!std::dynamic_pointer_cast<ZuzurivApiReq>(message) &&
      !std::dynamic_pointer_cast<ZuzurivApiResp>(message)) {
    return std::nullopt;
  }
  platform::KeyedArchiver archiver(kokoOpenApiCodingRegistry());
  // The key must match the one decodeMessage unarchives.
  archiver.encodeObject("object", platform::ArchiveObject(message));
  auto data = archiver.finishEncoding();
  if (!data.ok()) return std::nullopt;
  return std::move(data).value();
}

// Null entries in arrMessage are skipped, and a null message or a response without objReq counts
// as valid because there is nothing to check.
bool ZuzurivApiInterface::messageVaild(const std::shared_ptr<platform::Codable>& message) {
  std::shared_ptr<ZuzurivApiReq> request = std::dynamic_pointer_cast<ZuzurivApiReq>(message);
  if (auto response = std::dynamic_pointer_cast<ZuzurivApiResp>(message))
    request = response->objReq;
  if (!request) return true;
  for (const auto& m : request->arrMessage) {
    if (m && !m->isVaild()) return false;
  }
  return true;
}

std::string ZuzurivApiInterface::pasteboardType(const char* missingLog) const {
  std::string bundleId = bundle_->bundleIdentifier();
  if (bundleId.empty()) {
    base::log(missingLog);
    bundleId = "kZuzurivApiPastBoard";
  }
  // md5 gives none only for none, and bundleId always holds a string by now, so the dereference
  // has a value.
  return *ZuzurivApiUtil::md5(bundleId);
}

std::optional<std::string> ZuzurivApiInterface::packZuzurivRespMessage(
    const std::shared_ptr<ZuzurivApiResp>& response, int64_t platform) {
  const std::string type = pasteboardType("zuzurivApi error: CFBundleIdentifier没填写");
  auto general = pasteboards_->generalPasteboard();
  // The write happens for every platform, before the platform test. A failed archive skips only
  // the write, not the URL, which is why sendRespMessageToZuzurivApp archives the response once
  // itself first.
  if (auto data = dataWithZuzurivReqMessage(response)) general->setData(*data, type);
  if (platform != kZuzurivPlatformPlaza) return std::nullopt;
  return ZuzurivApiUtil::GetURLWithParam(
      std::string("zuzurivapi.plaza.reqContent://") + kContentHost + "/" + kResponsePath,
      {{"kPastboardName", general->name()}, {"kPastboardType", type}});
}

std::optional<std::string> ZuzurivApiInterface::packZuzurivReqMessage(
    const std::shared_ptr<ZuzurivApiReq>& request, std::string_view /*appId*/) {
  const std::string type = pasteboardType("zuzurivApi error: CFBundleIdentifier每填写");
  if (auto data = dataWithZuzurivReqMessage(request)) {
    pasteboards_->generalPasteboard()->setData(*data, type);
  }
  return std::nullopt;
}

int32_t ZuzurivApiInterface::sendRespMessageToZuzurivApp(
    const std::shared_ptr<ZuzurivApiResp>& response) {
  if (!response) return -1;
  // Routing follows the embedded request's nPlatform, so 0 alone does not prove that anything was
  // sent.
  if (!response->objReq || response->objReq->nPlatform != kZuzurivPlatformPlaza) return 0;
  if (!installIphonePlaza()) return 1;
  if (!iphonePlazaSupportApi()) return 2;
  if (!messageVaild(response)) return 3;
  auto data = dataWithZuzurivReqMessage(response);
  // An archive of exactly 10485760 bytes passes; one byte more gives 3. Checking here keeps an
  // oversized response off the pasteboard.
  if (!data || data->size() > kMaxMessageBytes) return 3;
  std::optional<std::string> url = packZuzurivRespMessage(response, kZuzurivPlatformPlaza);
  // The response is already on the pasteboard at this point, so a result of 4 leaves it there.
  if (!url || !appRouter_->openURL(*url)) return 4;
  return 0;
}

bool ZuzurivApiInterface::isZuzurivAppInstall(int64_t platform) const {
  const char* scheme = installedProbe(platform);
  // An unknown platform stops at the null test and is reported as not installed.
  return scheme && appRouter_->canOpenURL(std::string(scheme) + "://");
}

bool ZuzurivApiInterface::isZuzurivAppSupportZuzurivApi(int64_t platform) const {
  const char* scheme = apiProbe(platform);
  return scheme && appRouter_->canOpenURL(std::string(scheme) + "://");
}

bool ZuzurivApiInterface::openThirdApp(std::string_view appId) {
  // No probe comes first, so the router's result is the only sign of whether the application could
  // be opened.
  return appRouter_->openURL("zuzuriv" + std::string(appId) + ".content://");
}

}  // namespace portico::sdk::koko_openapi
