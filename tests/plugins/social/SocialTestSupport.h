/*
 * Reads back what plug-ins told a page by parsing the callback scripts that a FakeWebView
 * recorded. pageAnswers scans each script for the success and the error callback, cuts out the
 * quoted callback id and the JSON after it, and returns one PageAnswer per callback found.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/json/JSONSerialization.h"
#include "platform/webview/fake/FakeWebView.h"

namespace portico::plugins {

// One answer a plug-in wrote to the page, decoded from its callback script.
struct PageAnswer {
  bool success = false;
  std::string callbackId;
  // Stays -1 when the JSON cannot be read or is no object; the answer is still listed, so counts
  // hold.
  int64_t status = -1;
  base::Value message;
  std::string text() const {
    std::optional<std::string_view> t = message.asString();
    return t ? std::string(*t) : std::string();
  }
};

// The answers in the scripts the page received, in order.
inline std::vector<PageAnswer> pageAnswers(const platform::FakeWebView& page) {
  std::vector<PageAnswer> answers;
  for (const std::string& script : page.evaluatedScripts()) {
    for (const char* kind : {"Portico.callbackSuccess('", "Portico.callbackError('"}) {
      size_t at = script.find(kind);
      if (at == std::string::npos) continue;
      PageAnswer answer;
      answer.success = std::string(kind).find("Success") != std::string::npos;
      size_t idStart = at + std::string(kind).size();
      size_t idEnd = script.find('\'', idStart);
      answer.callbackId = script.substr(idStart, idEnd - idStart);
      // Skips the closing quote and the comma, so the slice begins at the JSON argument.
      size_t jsonStart = idEnd + 2;
      // Searching from the end keeps a ");" inside the message text from cutting the JSON short.
      size_t jsonEnd = script.rfind(");; }");
      if (jsonEnd == std::string::npos || jsonEnd < jsonStart) jsonEnd = script.rfind(");");
      auto json = platform::JSONSerialization::JSONObjectWithData(
          std::string_view(script).substr(jsonStart, jsonEnd - jsonStart));
      if (!json.ok()) ADD_FAILURE() << "unreadable answer: " << script;
      if (json.ok() && json->asDictionary()) {
        answer.status = json->asDictionary()->get("status").intValue();
        answer.message = json->asDictionary()->get("message");
      }
      answers.push_back(answer);
    }
  }
  return answers;
}

}  // namespace portico::plugins
