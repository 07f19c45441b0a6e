// A scripted language server for the tests: reads Content-Length frames on stdin and
// follows a JSON script given as the first argument, appending every message it receives
// (and "start" plus its TW_FAKE_MARK variable and session when it starts) as one line to the log
// file given as the second argument.
//
// Steps, in order:
//   {"expect": "method"}       read until a message with that method arrives
//   {"expect_response": true}  read until a message without a method arrives
//   {"send": <value>}          write one frame; the texts "$id" and "$uri" inside are
//                              replaced by the last request's id and document URI
//   {"reply": <result>}        answer the last request with a result
//   {"reply_error": [code, "message"]}
//   {"raw": "text"}            write the text as it is
//   {"padded": n}              answer the last request with a body padded to n bytes
//   {"exit": code}             exit at once
//   {"hang": true}             read and log until the end of input, then wait forever
// After the last step the server answers requests from "serve" (method -> result; others
// null), ignores notifications, and exits on "exit" or at the end of input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

using nlohmann::json;

namespace {

std::string logPath;
json lastId = nullptr;
std::string lastUri;

void logLine(const std::string& line) { std::ofstream(logPath, std::ios::app) << line << "\n"; }

bool readFrame(std::string& body) {
  long length = -1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length:", 0) == 0) length = std::stol(line.substr(15));
  }
  if (!std::cin || length < 0) return false;
  body.assign(static_cast<size_t>(length), '\0');
  std::cin.read(body.data(), length);
  return static_cast<bool>(std::cin);
}

void writeRaw(const std::string& s) {
  std::cout << s;
  std::cout.flush();
}

void writeFrame(const std::string& body) {
  writeRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

json substitute(const json& v) {
  if (v.is_string()) {
    if (v == "$id") return lastId;
    if (v == "$uri") return lastUri;
    return v;
  }
  json out = v;
  if (v.is_object() || v.is_array()) {
    for (auto it = out.begin(); it != out.end(); ++it) *it = substitute(*it);
  }
  return out;
}

// Reads one message, logs it and remembers its id and document URI; false at the end.
bool next(json& msg) {
  std::string body;
  if (!readFrame(body)) return false;
  logLine(body);
  msg = json::parse(body, nullptr, false);
  if (msg.is_discarded()) msg = json::object();
  if (msg.contains("id") && msg.contains("method")) lastId = msg["id"];
  if (msg.contains("params") && msg["params"].is_object() &&
      msg["params"].contains("textDocument")) {
    lastUri = msg["params"]["textDocument"].value("uri", "");
  }
  return true;
}

void reply(const json& result) {
  writeFrame(json{{"jsonrpc", "2.0"}, {"id", lastId}, {"result", result}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  logPath = argv[2];
  logLine("start");
  const char* mark = std::getenv("TW_FAKE_MARK");
  logLine(json{{"env", mark ? mark : ""}, {"sessionLeader", getsid(0) == getpid()}}.dump());
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  json script = json::parse(text.str());
  json serve = json::object();
  for (const json& step : script) {
    json msg;
    if (step.contains("serve")) {
      serve = step["serve"];
    } else if (step.contains("expect")) {
      while (next(msg) && msg.value("method", "") != step["expect"]) {
      }
    } else if (step.contains("expect_response")) {
      while (next(msg) && msg.contains("method")) {
      }
    } else if (step.contains("send")) {
      writeFrame(substitute(step["send"]).dump());
    } else if (step.contains("reply")) {
      reply(substitute(step["reply"]));
    } else if (step.contains("reply_error")) {
      writeFrame(
          json{{"jsonrpc", "2.0"},
               {"id", lastId},
               {"error", {{"code", step["reply_error"][0]}, {"message", step["reply_error"][1]}}}}
              .dump());
    } else if (step.contains("raw")) {
      writeRaw(step["raw"].get<std::string>());
    } else if (step.contains("padded")) {
      std::string body = json{{"jsonrpc", "2.0"}, {"id", lastId}, {"result", "big"}}.dump();
      size_t n = step["padded"].get<size_t>();
      body.append(n - body.size(), ' ');
      writeFrame(body);
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("hang")) {
      while (next(msg)) {
      }
      while (true) pause();
    }
  }
  json msg;
  while (next(msg)) {
    std::string method = msg.value("method", "");
    if (method == "exit") return 0;
    if (method.empty() || !msg.contains("id")) continue;
    reply(serve.contains(method) ? substitute(serve[method]) : json(nullptr));
  }
  return 0;
}
