// A deck plugin for tests, speaking the line protocol on its standard input and output.
// argv[1] picks the behaviour at start: "normal", "silent" (never answers), "noid"
// (answers without ipc_id), "spawn" (leaves a child holding its pipes), "noisy" (log
// lines on both outputs). Invoke actions drive the rest; see HandleInvoke ("flood",
// "bigline", "forkexit", "orphan" and "stubborn" misbehave on purpose). A "poll" first
// sends the line armed by the "arm" action and waits for its result.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string mode;
std::string last_state;
std::string last_invoke;
std::string last_result;
json armed;  // a line to send on the next "poll", before answering it
pid_t grandchild = -1;
// Serialises whole lines on standard output between the main loop and the flood; the
// flood steps aside while an answer waits, so answers are never starved.
std::mutex out_mu;
std::atomic<int> answers_waiting{0};

void Send(const json& j) {
  ++answers_waiting;
  std::lock_guard lock(out_mu);
  --answers_waiting;
  std::cout << j.dump() << std::endl;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::_Exit(0);  // the host is gone
    done += static_cast<size_t>(n);
  }
}

// Endless output: text that is no line message, answers nobody waits for, answers
// without an id and an unknown capability request now and then.
void Flood() {
  std::string block;
  for (int i = 0; i < 200; ++i) {
    block += "flood line " + std::to_string(i) + " is not json\n";
    block += R"({"op":"ok","ipc_id":"nobody-)" + std::to_string(i) + R"("})" "\n";
    block += R"({"op":"catalog","buttons":[{"id":"x","title":"X","action":"x"}]})" "\n";
    block += R"({"op":"ok","ipc_id":)" "\n";
    if (i % 50 == 0) block += R"({"op":"capability.nope","ipc_id":"f)" + std::to_string(i) + R"("})" "\n";
  }
  for (;;) {
    while (answers_waiting.load() > 0) std::this_thread::yield();
    std::lock_guard lock(out_mu);
    WriteAll(STDOUT_FILENO, block);
  }
}

// A child running `sleep`; with `detach` it lets go of the plugin's pipes first.
pid_t SpawnSleeper(bool detach) {
  pid_t pid = fork();
  if (pid == 0) {
    if (detach) {
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    }
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

void Reply(const json& req, json answer) {
  if (req.contains("ipc_id")) answer["ipc_id"] = req["ipc_id"];
  if (req.value("ack", true) == false) return;
  Send(answer);
}

void Relayed(const json& req, const std::string& text) {
  Reply(req, {{"op", "error"}, {"code", "relayed"}, {"error", text}});
}

void HandleLine(const std::string& line);

// Reads lines until an answer with one of the ids comes back; other lines are handled.
std::string AwaitResult(const std::string& prefix) {
  std::string line;
  while (std::getline(std::cin, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("op", "") == "capability.result" &&
        j.value("ipc_id", "").rfind(prefix, 0) == 0) {
      return line;
    }
    HandleLine(line);
  }
  std::exit(0);
}

// Runs the steps of a "script" action: {"send": line} writes a line; {"await_op": op}
// reads until a line with that op arrives and leaves it unanswered; {"await_id": id}
// reads until the result for that id arrives. Every "capability.result" read on the way
// is collected and returned.
json RunScript(const json& steps) {
  json collected = json::array();
  for (const auto& step : steps) {
    if (step.contains("send")) {
      Send(step["send"]);
      continue;
    }
    const std::string op = step.value("await_op", "");
    const std::string id = step.value("await_id", "");
    std::string line;
    for (;;) {
      if (!std::getline(std::cin, line)) std::exit(0);
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.value("op", "") == "capability.result") {
        collected.push_back(j);
        if (!id.empty() && j.value("ipc_id", "") == id) break;
        continue;
      }
      if (!op.empty() && j.value("op", "") == op) break;
      HandleLine(line);
    }
  }
  return collected;
}

void HandleInvoke(const json& req, const std::string& line) {
  const std::string action = req.value("action", "");
  if (action != "last_invoke") last_invoke = line;
  if (action == "fail") {
    Reply(req, {{"op", "error"}, {"code", "invalid_arguments"}, {"error", "invalid_arguments: bad thing"}});
  } else if (action == "crash") {
    std::_Exit(3);
  } else if (action == "relay") {
    json out = req["payload"];
    Send(out);
    Relayed(req, AwaitResult(out.value("ipc_id", "")));
  } else if (action == "burst") {
    const json& p = req["payload"];
    for (int i = 1; i <= p["count"].get<int>(); ++i) {
      json out = p["line"];
      out["ipc_id"] = "b" + std::to_string(i);
      Send(out);
    }
    Relayed(req, AwaitResult("b"));
  } else if (action == "arm") {
    armed = req["payload"];
    Reply(req, {{"op", "ok"}});
  } else if (action == "last_result") {
    Relayed(req, last_result);
  } else if (action == "send") {
    Send(req["payload"]);
    Reply(req, {{"op", "ok"}});
  } else if (action == "script") {
    Relayed(req, RunScript(req["payload"]["steps"]).dump());
  } else if (action == "closein") {
    // Stops reading but keeps running, so the host's next write finds no reader.
    Reply(req, {{"op", "ok"}});
    ::close(STDIN_FILENO);
    for (;;) ::pause();
  } else if (action == "deep") {
    // An answer nested deeper than any reader should follow, then the real one.
    const size_t depth = req["payload"].value("depth", 0u);
    {
      std::lock_guard lock(out_mu);
      std::cout << R"({"op":"ok","ipc_id":)" << req.value("ipc_id", json("")).dump()
                << R"(,"value":)" << std::string(depth, '[') << std::string(depth, ']') << "}"
                << std::endl;
    }
    Reply(req, {{"op", "ok"}});
  } else if (action == "last_state") {
    Relayed(req, last_state);
  } else if (action == "last_invoke") {
    Relayed(req, last_invoke);
  } else if (action == "grandchild") {
    Relayed(req, std::to_string(grandchild));
  } else if (action == "pid") {
    Relayed(req, std::to_string(getpid()));
  } else if (action == "answer-then-send") {
    // The answer, a long text line and the payload line in one write: the host finds
    // its answer in its first read, with the rest still behind it.
    json answer = {{"op", "ok"}, {"ipc_id", req.value("ipc_id", json(""))}};
    const std::string out = answer.dump() + "\n" + std::string(3 * 4096, 'x') + "\n" +
                            req["payload"].dump() + "\n";
    std::lock_guard lock(out_mu);
    std::cout.flush();
    WriteAll(STDOUT_FILENO, out);
  } else if (action == "flood") {
    Reply(req, {{"op", "ok"}});
    std::thread(Flood).detach();
  } else if (action == "bigline") {
    // One line of 10 MiB, then business as usual (if the host still listens).
    Reply(req, {{"op", "ok"}});
    std::lock_guard lock(out_mu);
    std::cout.flush();
    WriteAll(STDOUT_FILENO, R"({"op":"ok","ipc_id":"big","value":")");
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 160; ++i) WriteAll(STDOUT_FILENO, chunk);
    WriteAll(STDOUT_FILENO, "\"}\n");
  } else if (action == "forkexit" || action == "orphan") {
    // Exits, leaving a child in its process group: "forkexit" keeps the output pipes
    // open through it, "orphan" does not.
    Relayed(req, std::to_string(SpawnSleeper(action == "orphan")));
    std::_Exit(0);
  } else if (action == "stubborn") {
    // Ignores SIGTERM, and so does its child (an ignored signal stays ignored over exec).
    ::signal(SIGTERM, SIG_IGN);
    grandchild = SpawnSleeper(false);
    Relayed(req, std::to_string(grandchild));
  } else {
    json button = {{"id", "b2"}, {"title", "Two"}, {"action", "a2"}};
    Reply(req, {{"op", "ok"}, {"buttons", json::array({button})}});
  }
}

void HandleLine(const std::string& line) {
  json req = json::parse(line, nullptr, false);
  if (!req.is_object()) return;
  const std::string op = req.value("op", "");
  if (mode == "silent") return;
  if (mode == "noid") req.erase("ipc_id");
  if (op == "catalog") {
    if (mode == "spawn" && grandchild < 0) {
      grandchild = fork();
      if (grandchild == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        std::_Exit(127);
      }
    }
    if (mode == "noisy") {
      std::lock_guard lock(out_mu);
      std::cout << "not json at all" << std::endl;
      std::cerr << "hello from stderr" << std::endl;
    }
    json button = {{"id", "b1"}, {"title", "One"}, {"action", "a1"}};
    Reply(req, {{"op", "catalog"}, {"buttons", json::array({button})}});
  } else if (op == "poll") {
    if (!armed.is_null()) {
      json out = armed;
      armed = nullptr;
      Send(out);
      last_result = AwaitResult(out.value("ipc_id", ""));
    }
    Reply(req, {{"op", "ok"}});
  } else if (op == "invoke") {
    HandleInvoke(req, line);
  } else if (op == "capability.invoke") {
    json value = req["payload"];
    if (value.value("text", "") == "hang") return;  // a provider that never answers
    if (value.value("text", "") == "?last_invoke") value["text"] = last_invoke;
    Reply(req, {{"op", "ok"}, {"value", value}});
  } else if (op == "capability.state") {
    last_state = line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "normal";
  std::string line;
  while (std::getline(std::cin, line)) HandleLine(line);
  return 0;
}
