#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::sdk::koko_message {

// What the application and Koko exchange through KokoApiInterface: the application's share
// requests and its answers to Koko, Koko's requests and its answers to the application's shares.
// Plain value holders with one factory each. Request types and response types are separate
// numberings (requests: 0 get, 1 send, 2 show; responses: 0 show, 1 get, 2 send). Header only;
// not thread-safe (main thread).

class KokoBaseReq {
 public:
  virtual ~KokoBaseReq() = default;
  int32_t type = 0;
};

class KokoBaseResp {
 public:
  virtual ~KokoBaseResp() = default;
  int32_t type = 0;
  Text result;  // Koko's result as decimal text; "0" is success
  Text errorDescription;
  Text extendInfo;
};

// Koko asks the application for content ("/pick").
class GetMessageFromKokoReq : public KokoBaseReq {
 public:
  static std::shared_ptr<GetMessageFromKokoReq> req() {
    return std::make_shared<GetMessageFromKokoReq>();
  }
};

// The application shares `message` with Koko, Plaza or a Koko group tribe.
class SendMessageToKokoReq : public KokoBaseReq {
 public:
  static std::shared_ptr<SendMessageToKokoReq> reqWithContent(
      std::shared_ptr<KokoApiObject> message) {
    auto request = std::make_shared<SendMessageToKokoReq>();
    request->type = 1;
    request->message = std::move(message);
    return request;
  }
  std::shared_ptr<KokoApiObject> message;
};

// Koko asks the application to show `message` ("/view").
class ShowMessageFromKokoReq : public KokoBaseReq {
 public:
  static std::shared_ptr<ShowMessageFromKokoReq> reqWithContent(
      std::shared_ptr<KokoApiObject> message) {
    auto request = std::make_shared<ShowMessageFromKokoReq>();
    request->type = 2;
    request->message = std::move(message);
    return request;
  }
  std::shared_ptr<KokoApiObject> message;
};

// The application's answer to a GetMessageFromKokoReq, carrying content.
class GetMessageFromKokoResp : public KokoBaseResp {
 public:
  static std::shared_ptr<GetMessageFromKokoResp> respWithContent(
      std::shared_ptr<KokoApiObject> message) {
    auto response = std::make_shared<GetMessageFromKokoResp>();
    response->type = 1;
    response->message = std::move(message);
    return response;
  }
  std::shared_ptr<KokoApiObject> message;
};

// Koko's answer to a share.
class SendMessageToKokoResp : public KokoBaseResp {
 public:
  static std::shared_ptr<SendMessageToKokoResp> respWithResult(Text result, Text errorDescription,
                                                               Text extendInfo) {
    auto response = std::make_shared<SendMessageToKokoResp>();
    response->type = 2;
    response->result = std::move(result);
    response->errorDescription = std::move(errorDescription);
    response->extendInfo = std::move(extendInfo);
    return response;
  }
};

// The application's answer to a ShowMessageFromKokoReq (type stays 0).
class ShowMessageFromKokoResp : public KokoBaseResp {
 public:
  static std::shared_ptr<ShowMessageFromKokoResp> respWithResult(Text result,
                                                                 Text errorDescription) {
    auto response = std::make_shared<ShowMessageFromKokoResp>();
    response->result = std::move(result);
    response->errorDescription = std::move(errorDescription);
    return response;
  }
};

}  // namespace portico::sdk::koko_message
