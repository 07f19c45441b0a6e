// A scripted MCP server on standard input/output. Usage:
//   mcp_stdio_fixture <mode> [--log FILE] [--delay-ms N] [--call-delay-ms N] [--tag NAME]
//                            [--tools A,B,...] [--surfaces yes]
// Modes:
//   serve   a small working server: initialize, tools/list (tools "t" and "echo"),
//           tools/call (answers "called <name> with <arguments>"), anything else -32601
//   silent  reads every line and never answers
//   crash   reads one line, writes "boom" to standard error and exits
//   flood   reads one line, writes 20,000 bytes to standard error and exits
//   banner  serve, after a first line on standard output that is not JSON
//   roots   serve, and sends roots/list requests of its own before its answers
//   paged   serve, with tools/list paged through nextCursor
//   closein reads initialize, closes its standard input, answers, says so on standard
//           error and exits
// --log appends every line received to FILE, plus "#start TAG" when initialize arrives and
// "#end TAG" when the tools/list answer goes out. --delay-ms holds the answers to
// tools/list, tools/call, prompts/list and resources/list back that long; --call-delay-ms holds
// only tools/call answers back. --tools replaces the listed tools of serve by tools of those names
// (not read-only). --surfaces declares prompts and resources: one prompt "p" (argument "x") and one
// resource "fx://r".
// --bad HOW changes the answer to tools/call of a tool named "bad" (list it with --tools):
//   wrong-id     the answer carries the request's id plus 1000
//   no-newline   the answer comes without its line feed
//   huge-line    --size bytes of "x" without a line feed, then nothing
//   big-result   a valid answer whose line (line feed not counted) is --size bytes long,
//                its one text item filled with "x"
//   big-escaped  like big-result, the text item written as escapes the way Go's encoder
//                writes "<a>" and a line feed: as many whole "\u003ca\u003e\n" as fit
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

struct Options {
  std::string mode = "serve";
  std::string log;
  int delayMs = 0;
  int callDelayMs = 0;
  std::string tag = "fixture";
  std::string tools;  // comma-separated names; empty: "t" and "echo"
  bool surfaces = false;
  std::string bad;
  long long size = 0;
};

Options options;
int logFd = -1;

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::exit(0);  // our reader went away
    off += static_cast<size_t>(n);
  }
}

void logLine(const std::string& line) {
  if (logFd >= 0) writeAll(logFd, line + "\n");  // one write per line: O_APPEND keeps it whole
}

void send(const json& msg) { writeAll(1, msg.dump() + "\n"); }

void answer(const json& id, json result) {
  send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void delay() {
  if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
}

json tool(const std::string& name, bool readOnly) {
  return json{{"name", name},
              {"description", "fixture tool " + name},
              {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
              {"annotations", {{"readOnlyHint", readOnly}}}};
}

/// Writes n bytes of unit repeated (whole units only) in pieces of about a MiB, so that
/// the fixture itself stays small.
void writeFill(long long n, const std::string& unit = "x") {
  n -= n % static_cast<long long>(unit.size());
  std::string piece;
  for (size_t k = (1 << 20) / unit.size(); k > 0; --k) piece += unit;
  for (; n > 0; n -= static_cast<long long>(piece.size())) {
    writeAll(1, n >= static_cast<long long>(piece.size())
                    ? piece
                    : piece.substr(0, static_cast<size_t>(n)));
  }
}

/// The misbehaving answers of --bad.
void answerBadly(const json& id) {
  if (options.bad == "wrong-id") {
    answer(id.get<long long>() + 1000, {{"content", json::array()}});
  } else if (options.bad == "no-newline") {
    writeAll(1,
             json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", json::array()}}}}.dump());
  } else if (options.bad == "huge-line") {
    writeFill(options.size);
  } else if (options.bad == "big-result" || options.bad == "big-escaped") {
    std::string head = R"({"jsonrpc":"2.0","id":)" + id.dump() +
                       R"(,"result":{"content":[{"type":"text","text":")";
    std::string tail = R"("}]}})";
    writeAll(1, head);
    writeFill(options.size - static_cast<long long>(head.size() + tail.size()),
              options.bad == "big-result" ? "x" : R"(\u003ca\u003e\n)");
    writeAll(1, tail + "\n");
  }
}

void handle(const json& msg) {
  std::string method = msg.value("method", "");
  if (!msg.contains("id")) return;  // a notification
  const json& id = msg["id"];
  if (method == "initialize") {
    logLine("#start " + options.tag);
    if (options.mode == "roots") {
      send(json{{"jsonrpc", "2.0"}, {"id", "roots-1"}, {"method", "roots/list"}});
    }
    json caps = {{"tools", json::object()}};
    if (options.surfaces) {
      caps["prompts"] = json::object();
      caps["resources"] = json::object();
    }
    answer(id, {{"protocolVersion", "2024-11-05"},
                {"capabilities", caps},
                {"serverInfo", {{"name", "fixture"}, {"version", "1"}}}});
  } else if (method == "tools/list") {
    delay();
    if (options.mode == "roots") {
      // Same id as the client's own request: only its method tells it apart.
      send(json{
          {"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}, {"params", json::object()}});
    }
    json result;
    if (options.mode == "paged") {
      bool second = msg.contains("params") && msg["params"].contains("cursor");
      result = {{"tools", json::array({tool(second ? "t2" : "t1", true)})}};
      if (!second) result["nextCursor"] = "page-2";
    } else if (!options.tools.empty()) {
      json list = json::array();
      std::string names = options.tools + ",";
      for (size_t start = 0, comma; (comma = names.find(',', start)) != std::string::npos;
           start = comma + 1) {
        list.push_back(tool(names.substr(start, comma - start), false));
      }
      result = {{"tools", std::move(list)}};
    } else {
      result = {{"tools", json::array({tool("t", false), tool("echo", true)})}};
    }
    logLine("#end " + options.tag);
    answer(id, std::move(result));
  } else if (method == "tools/call") {
    delay();
    std::this_thread::sleep_for(std::chrono::milliseconds(options.callDelayMs));
    const json& params = msg["params"];
    if (!options.bad.empty() && params.value("name", "") == "bad") return answerBadly(id);
    std::string text = "called " + params.value("name", "") + " with " +
                       (params.contains("arguments") ? params["arguments"].dump() : "nothing");
    answer(id, {{"content", json::array({{{"type", "text"}, {"text", text}}})}});
  } else if (method == "prompts/list" && options.surfaces) {
    delay();
    answer(id,
           {{"prompts",
             json::array({{{"name", "p"},
                           {"description", "fixture prompt"},
                           {"arguments", json::array({{{"name", "x"}, {"required", true}}})}}})}});
  } else if (method == "prompts/get" && options.surfaces) {
    std::string x =
        msg["params"].contains("arguments") ? msg["params"]["arguments"].value("x", "") : "";
    answer(id,
           {{"messages", json::array({{{"role", "user"},
                                       {"content", {{"type", "text"}, {"text", "x is " + x}}}}})}});
  } else if (method == "resources/list" && options.surfaces) {
    delay();
    answer(id, {{"resources",
                 json::array({{{"uri", "fx://r"}, {"name", "r"}, {"mimeType", "text/plain"}}})}});
  } else if (method == "resources/read" && options.surfaces) {
    answer(id, {{"contents", json::array({{{"uri", "fx://r"}, {"text", "resource text"}}})}});
  } else {
    send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }
}

void flood() {
  std::string out;
  for (int i = 0; out.size() < 20000; ++i) out += "e" + std::to_string(i) + ";";
  out.resize(20000);
  writeAll(2, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--log") options.log = argv[i + 1];
    if (flag == "--delay-ms") options.delayMs = std::atoi(argv[i + 1]);
    if (flag == "--call-delay-ms") options.callDelayMs = std::atoi(argv[i + 1]);
    if (flag == "--tag") options.tag = argv[i + 1];
    if (flag == "--tools") options.tools = argv[i + 1];
    if (flag == "--surfaces") options.surfaces = std::string(argv[i + 1]) == "yes";
    if (flag == "--bad") options.bad = argv[i + 1];
    if (flag == "--size") options.size = std::atoll(argv[i + 1]);
  }
  if (!options.log.empty()) {
    logFd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (options.mode == "banner") writeAll(1, "fixture banner: this line is not JSON\n");
  std::string line;
  while (std::getline(std::cin, line)) {
    logLine(line);
    if (options.mode == "silent") continue;
    if (options.mode == "crash") {
      writeAll(2, "boom\n");
      return 3;
    }
    if (options.mode == "flood") {
      flood();
      return 3;
    }
    if (options.mode == "closein") {
      ::close(0);  // before the answer, so every later write of the client meets no reader
      handle(json::parse(line, nullptr, false));
      writeAll(2, "stdin closed\n");
      return 0;
    }
    json msg = json::parse(line, nullptr, false);
    if (msg.is_object()) handle(msg);
  }
  return 0;
}
