#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "sdk/parley/PYMessages.h"

namespace portico::sdk::parley {

// The scope and state of an authorization request found in a record.
struct PYAuthInternal {
  std::optional<std::string> scope;
  std::optional<std::string> state;
};

// A media message with its media object, flat.
struct PYMediaInternalMessage {
  static std::shared_ptr<PYMediaInternalMessage> message() {
    return std::make_shared<PYMediaInternalMessage>();
  }
  message::Text title;
  message::Text description;
  message::Data thumbData;
  message::Text mediaTagName;
  uint64_t objectType = 0;
  message::Text extInfo;
  message::Text fileExt;
  message::Data fileData;
  message::Text mediaUrl;
  message::Text mediaLowBandUrl;
  message::Text mediaDataUrl;
  message::Text mediaLowBandDataUrl;
  message::Text messageExt;
  message::Text messageAction;
};

// One record that crosses between the application and Parley: a dictionary of texts and data
// with a command code, written from a request or response and read back into one. The format,
// command codes, media kinds and limits are what the Parley application reads and writes. An
// incoming record comes from another application: a value of the wrong kind counts as absent.
// Not thread-safe; made for one send or one receipt.
class AppCommunicateData {
 public:
  // `iOS7plus`: file bytes travel inside the record ("fileData"); otherwise beside it
  // (fileData()), for the file pasteboard.
  explicit AppCommunicateData(bool iOS7plus = true);
  // An incoming record; one without "command" stays empty and every reader gives nothing.
  static std::unique_ptr<AppCommunicateData> initWithPropertList(const base::Dictionary& record,
                                                                 bool iOS7plus = true);

  // The record for the transport; null before a converter ran (or for an empty record).
  base::DictionaryRef propertList() const { return dictionaryData_; }

  uint64_t command() const { return command_; }
  const message::Text& openID() const { return openID_; }
  const message::Text& sdkVer() const { return sdkVer_; }
  const message::Text& lang() const { return lang_; }
  const message::Text& country() const { return country_; }
  const message::Data& fileData() const { return fileData_; }
  void setFileData(message::Data data) { fileData_ = std::move(data); }
  const message::Text& conversationAccount() const { return conversationAccount_; }
  void setConversationAccount(message::Text account) { conversationAccount_ = std::move(account); }
  bool returnFromApp() const { return returnFromApp_; }
  void setReturnFromApp(bool v) { returnFromApp_ = v; }
  int result() const { return result_; }
  void setResult(int v) { result_ = v; }
  int scene() const { return scene_; }
  void setScene(int v) { scene_ = v; }

  // Starts a new record with `command` and the common keys.
  void initCommonField(uint64_t command);
  bool MakeCommand(uint64_t command) {
    initCommonField(command);
    return true;
  }

  // Writers: false when a value is missing or over its limit.
  bool MakeAuthRequest(const message::SendAuthReq* request);
  bool MakeAuthResp(const message::SendAuthResp* response);
  bool MakeTextMessage(const message::Text& text);
  bool MakeMediaMessage(const message::PYMediaMessage* message);
  bool MakeLinkObject(const message::PYMediaObject* object);
  bool MakeMediaInternalMessage(const PYMediaInternalMessage* message);

  // Readers: empty when the record does not fit.
  std::optional<PYAuthInternal> authRequest() const;
  std::shared_ptr<message::SendAuthResp> authResp() const;
  message::Text textMessage() const;
  std::shared_ptr<message::PYMediaMessage> mediaMessage() const;
  std::shared_ptr<PYMediaInternalMessage> mediaInternalMessage() const;

  // Converters.
  bool ReqToData(const message::BaseReq& request, const PYMediaInternalMessage* internal = nullptr);
  bool RespToData(const message::BaseResp& response);
  std::shared_ptr<message::BaseReq> DataToReq() const;
  std::shared_ptr<message::BaseResp> DataToResp() const;

 private:
  message::Text text(std::string_view key) const;
  message::Data data(std::string_view key) const;
  void set(std::string_view key, const message::Text& value);
  void set(std::string_view key, const message::Data& value);
  void setFileBytes(const message::Data& bytes);
  message::Data fileBytes() const;

  bool iOS7plus_;
  uint64_t command_ = 0;
  base::DictionaryRef dictionaryData_;
  message::Data fileData_;
  bool returnFromApp_ = false;
  int result_ = 1;
  int scene_ = 0;
  message::Text conversationAccount_;
  message::Text openID_;
  message::Text sdkVer_;
  message::Text lang_;
  message::Text country_;
};

}  // namespace portico::sdk::parley
